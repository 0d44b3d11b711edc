#include "controllers/transaksis_controller.hpp"

#include "controllers/replies.hpp"
#include "models/transaksi.hpp"
#include "platform/json/json.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/validator.hpp"
#include "structs/structs.hpp"

namespace controllers {
namespace {

using models::Transaksis;

// The transaction fields of the body; its Id and time stamps never reach the database.
Transaksis row_from_body(const std::string& body, int64_t id) {
  Transaksis row;
  row.Id = id;
  row.Transaksi = platform::json::read<Transaksis>(body).Transaksi;
  return row;
}

}  // namespace

std::string AllTransaksisCheck(const platform::web::Controller& controller) {
  const Transaksis body = platform::json::read<Transaksis>(controller.body());
  const models::Transaksi& t = body.Transaksi;
  platform::web::Validator validator;
  validator.required("Id_konsumen", t.Id_konsumen);
  validator.required("No_kontrak", t.No_kontrak);
  validator.required("Otr", t.Otr);
  validator.required("Admin_fee", t.Admin_fee);
  validator.required("Jml_cicilan", t.Jml_cicilan);
  validator.required("Jml_bunga", t.Jml_bunga);
  validator.required("Nama_aset", t.Nama_aset);
  return validator.check_text();
}

net::awaitable<void> TransaksisController::GetAllTransaksis() {
  platform::List<structs::GetAllTransaksi> rows;
  const std::vector<platform::orm::Value> no_args;
  const auto read = co_await raw_rows(std::string(kJoinedTransaksiQuery), no_args, rows);
  put_rows(*this, "GetAllTransaksis", read, rows);
  serve_json();
}

net::awaitable<void> TransaksisController::GetTransaksiByIdKons() {
  platform::List<structs::GetAllTransaksi> rows;
  const std::string sql = std::string(kJoinedTransaksiQuery) + std::string(kForOneKonsumen);
  const std::vector<platform::orm::Value> args = {param_int(":id")};
  const auto read = co_await raw_rows(sql, args, rows);
  put_rows(*this, "GetTransaksiByIdKons", read, rows);
  serve_json();
}

net::awaitable<void> TransaksisController::GetTransaksisById() {
  platform::List<Transaksis> rows;
  const auto read = co_await rows_by_id("Transaksis", param_int(":id"), rows);
  put_rows(*this, "GetTransaksisById", read, rows);
  serve_json();
}

net::awaitable<void> TransaksisController::CreateTransaksis() {
  if (answer_check_failure(*this, AllTransaksisCheck(*this))) co_return;
  Transaksis row = row_from_body(body(), 0);
  const auto inserted = co_await insert_row(row);
  put_insert_outcome(*this, "CreateTransaksis", inserted);
  serve_json();
}

net::awaitable<void> TransaksisController::UpdateTransaksis() {
  if (answer_check_failure(*this, AllTransaksisCheck(*this))) co_return;
  Transaksis row = row_from_body(body(), param_int(":id"));
  const auto changed = co_await update_row(row);
  put_update_outcome(*this, "UpdateTransaksis", changed);
  serve_json();
}

}  // namespace controllers
