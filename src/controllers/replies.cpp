/*
 * Turns the result of a check or a write into a status and a "json" entry on the request's
 * controller. The outcome helpers send failures through reply_error, which keeps the cause in the
 * log and out of the reply. They only fill the data map, so the handler must call serve_json
 * afterwards, whereas a failed check is served here.
 */
#include "controllers/replies.hpp"

#include "platform/core/log.hpp"
#include "platform/core/text.hpp"

namespace controllers {

void reply_error(platform::web::Controller& controller, std::string_view operation, const std::string& reason) {
  platform::log::framework(platform::log::Level::error,
                           std::string(operation) + ": " + platform::text::for_log(reason));
  controller.set_status(500);
  controller.data().put("json", "Error");
}

bool answer_check_failure(platform::web::Controller& controller, std::string check_text) {
  if (check_text.empty()) return false;
  controller.data().put("json", std::move(check_text));
  controller.serve_json();
  return true;
}

void put_insert_outcome(platform::web::Controller& controller, std::string_view operation,
                        const platform::Result<int64_t>& inserted) {
  if (!inserted) return reply_error(controller, operation, inserted.error());
  controller.data().put("json", "Successfully save data");
}

void put_update_outcome(platform::web::Controller& controller, std::string_view operation,
                        const platform::Result<int64_t>& changed) {
  if (!changed) return reply_error(controller, operation, changed.error());
  // Zero is a successful result, so the error test above lets it through; without this branch it
  // would be answered as an update that took place.
  if (*changed == 0) {
    controller.set_status(404);
    controller.data().put("json", "Data not found");
    return;
  }
  controller.set_status(200);
  controller.data().put("json", "Successfully update data with id  =  " + controller.param(":id"));
}

}  // namespace controllers
