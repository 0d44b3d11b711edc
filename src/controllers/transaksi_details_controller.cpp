#include "controllers/transaksi_details_controller.hpp"

#include "controllers/replies.hpp"
#include "controllers/transaksis_controller.hpp"  // the joined transaction query
#include "models/transaksi_details.hpp"
#include "platform/json/json.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/validator.hpp"
#include "structs/structs.hpp"

namespace controllers {
namespace {

using models::Transaksi_details;

// Both lists, read one after the other; the reply holds them only when both have rows.
net::awaitable<void> reply_details(platform::web::Controller& controller, std::string_view operation,
                                   std::string_view suffix_transaksis, std::string_view suffix_details,
                                   std::vector<platform::orm::Value> args) {
  structs::GetTransaksiDetails reply;
  const auto transaksis =
      co_await raw_rows(std::string(kJoinedTransaksiQuery) + std::string(suffix_transaksis), args, reply.Transaksis);
  const auto details =
      co_await raw_rows(std::string(kDetailQuery) + std::string(suffix_details), args, reply.Transaksi_details);
  if (!transaksis) co_return reply_error(controller, operation, transaksis.error());
  if (!details) co_return reply_error(controller, operation, details.error());
  if (*transaksis > 0 && *details > 0) controller.data().put("json", std::move(reply));
}

// The instalment fields of the body; its Id and time stamps never reach the database.
Transaksi_details row_from_body(const std::string& body, int64_t id) {
  Transaksi_details row;
  row.Id = id;
  row.Transaksi_detail = platform::json::read<Transaksi_details>(body).Transaksi_detail;
  return row;
}

}  // namespace

std::string AllTransaksiDetailsCheck(const platform::web::Controller& controller) {
  const Transaksi_details body = platform::json::read<Transaksi_details>(controller.body());
  const models::Transaksi_detail& d = body.Transaksi_detail;
  platform::web::Validator validator;
  validator.required("Id_Transaksi", d.Id_Transaksi);
  validator.required("Bulan", d.Bulan);
  validator.required("Cicilan", d.Cicilan);
  return validator.check_text();
}

net::awaitable<void> TransaksiDetailsController::GetAllTransaksiDetails() {
  co_await reply_details(*this, "GetAllTransaksiDetails", "", "", std::vector<platform::orm::Value>());
  serve_json();
}

net::awaitable<void> TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen() {
  std::vector<platform::orm::Value> args = {param_int(":id")};
  co_await reply_details(*this, "GetTransaksiDetailsByIdKonsumen", kForOneKonsumen, kDetailsForOneKonsumen,
                         std::move(args));
  serve_json();
}

net::awaitable<void> TransaksiDetailsController::CreateTransaksiDetails() {
  if (answer_check_failure(*this, AllTransaksiDetailsCheck(*this))) co_return;
  Transaksi_details row = row_from_body(body(), 0);
  const auto inserted = co_await insert_row(row);
  put_insert_outcome(*this, "CreateTransaksiDetails", inserted);
  serve_json();
}

net::awaitable<void> TransaksiDetailsController::UpdateTransaksiDetails() {
  if (answer_check_failure(*this, AllTransaksiDetailsCheck(*this))) co_return;
  Transaksi_details row = row_from_body(body(), param_int(":id"));
  const auto changed = co_await update_row(row);
  put_update_outcome(*this, "UpdateTransaksiDetails", changed);
  serve_json();
}

}  // namespace controllers
