/*
 * Sends the bound text unchanged as a JSON body, its byte count as Content-Length; nothing is
 * awaited on the way.
 */
#include "controllers/api_description_controller.hpp"

namespace controllers {

net::awaitable<void> ApiDescriptionController::GetOpenApi() {
  platform::web::Response& response = context().response;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.headers.set("Content-Length", std::to_string(document_.size()));
  response.body = document_;
  co_return;
}

}  // namespace controllers
