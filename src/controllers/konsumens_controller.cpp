/*
 * Checks consumer requests and answers them, reading straight from the database but handing writes
 * to the message queue. A write handler checks the body, publishes, turns the outcome into a
 * status and text, then sends the reply. Its success text therefore means that messages were
 * published, not that a row has changed. The records_writer flag of the shared services picks
 * between the two creation paths.
 */
#include "controllers/konsumens_controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "controllers/listings.hpp"
#include "controllers/publishers.hpp"
#include "controllers/replies.hpp"
#include "models/konsumen.hpp"
#include "platform/core/log.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/validator.hpp"
#include "structs/structs.hpp"

namespace controllers {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Only sets the status and the "json" entry; the caller must still call serve_json.
void put_publish_outcome(platform::web::Controller& controller, bool published, std::string success_text) {
  controller.set_status(published ? 200 : 500);
  controller.data().put("json", published ? std::move(success_text) : std::string("Error"));
}

// Whether a consumer with this Nik is stored. A look-up that fails is logged and counts as no:
// the records writer refuses a second row for a Nik all the same, so the creation is taken.
net::awaitable<bool> nik_registered(platform::orm::Database& database, const std::string& nik) {
  platform::List<models::Konsumens> rows;
  std::vector<platform::orm::Value> args{nik};
  const auto found = co_await database.raw(std::string(kKonsumenByNikQuery), std::move(args), rows);
  if (!found) {
    platform::log::framework(platform::log::Level::error,
                             "CreateKonsumens: the look-up by Nik failed: " + platform::text::for_log(found.error()));
    co_return false;
  }
  // The result is used as the row count, so the rows go unread; it may be dereferenced only after
  // the failure branch above.
  co_return *found > 0;
}

}  // namespace

std::string AllKonsumensCheck(const platform::web::Controller& controller) {
  return KonsumenCheck(platform::json::read<structs::GetKonsumen>(controller.body()));
}

std::string KonsumenCheck(const structs::GetKonsumen& request) {
  const models::Konsumen& k = request.Konsumen;
  platform::web::Validator validator;
  // Call order decides the answer: with Email blank and Salary 0, only the Email message comes
  // back.
  validator.required("Nik", k.Nik, kNikMaxCharacters);
  validator.required("Full_name", k.Full_name);
  validator.required("Legal_name", k.Legal_name);
  validator.required("Email", k.Email);
  validator.email("Email", k.Email);
  validator.required("Place_birth", k.Place_birth);
  validator.required("Date_birth", request.Date_birth);
  validator.required("Salary", k.Salary);
  validator.required("Foto_ktp", k.Foto_ktp);
  validator.required("Foto_selfie", k.Foto_selfie);
  return validator.check_text();
}

net::awaitable<void> KonsumensController::GetAllKonsumens() {
  // With no conditions or args, the first unpaged batch ends in "order by id limit 1000"; after a
  // last id of 1500, the next adds "where id > 1500".
  Listing<models::Konsumens> listing{
      "SELECT * FROM konsumens", {}, {}, "id", [](const models::Konsumens& row) { return row.Id; }};
  co_await serve_listing(*this, services_.database, "GetAllKonsumens", std::move(listing));
}

net::awaitable<void> KonsumensController::GetKonsumensById() {
  auto& rows = kept<platform::List<models::Konsumens>>();
  const auto read = co_await services_.database.query_table("konsumens", "id", param_int(":id"), rows);
  serve_rows(*this, "GetKonsumensById", read, rows);
}

net::awaitable<void> KonsumensController::CreateKonsumens() {
  // True means the reply is already made, so the handler must stop before publishing.
  if (answer_check_failure(*this, AllKonsumensCheck(*this))) co_return;
  if (services_.records_writer) {
    const auto request = platform::json::read<structs::GetKonsumen>(body());
    if (co_await nik_registered(services_.database, request.Konsumen.Nik)) {
      set_status(409);
      data().put("json", "Nik already registered");
    } else {
      const bool published = (co_await CreateKonsumensMessage(*this, services_.messages)).ok();
      put_publish_outcome(*this, published, "Successfully insert data");
    }
    serve_json();
    co_return;
  }
  // The welcome mail is asked for even when the creation could not be sent; whatever was
  // published stays published. Both go at once, so a broker that hangs costs one confirm
  // deadline, not two.
  const auto [created, mailed] =
      co_await (CreateKonsumensMessage(*this, services_.messages) && EmailKonsumensMessage(*this, services_.messages));
  // A failed publish comes back as an ordinary result, not an exception, so it does not make &&
  // cancel the other one. One failure is enough for 500, even when the creation was sent.
  put_publish_outcome(*this, created.ok() && mailed.ok(), "Successfully insert data");
  serve_json();
}

net::awaitable<void> KonsumensController::UpdateKonsumens() {
  if (answer_check_failure(*this, AllKonsumensCheck(*this))) co_return;
  // No look-up comes first, so an id without a row can still get the success text.
  const bool published = (co_await UpdateKonsumensMessage(*this, services_.messages)).ok();
  put_publish_outcome(*this, published, "Successfully update data with id " + param(":id"));
  serve_json();
}

}  // namespace controllers
