/*
 * Answers requests for transactions and supplies the joined listing that other handlers can narrow
 * to one consumer. The two joined reads differ only in the optional id they pass to
 * joined_transaksis, while the read by transaction id queries the table directly and serves the
 * rows itself. Both writes decode the body twice, first for the check and then for the row, and
 * touch the database only after the check has passed.
 */
#include "controllers/transaksis_controller.hpp"

#include "controllers/listings.hpp"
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

Listing<structs::GetAllTransaksi> joined_transaksis(std::optional<int64_t> konsumen_id) {
  // The consumers' table has an id column too, so the key is qualified with its table and the
  // lambda reads the query's Id_transaksi alias, which is the transaction's id and not the
  // consumer's.
  Listing<structs::GetAllTransaksi> listing{
      std::string(kJoinedTransaksiQuery), {}, {}, "transaksis.id", [](const structs::GetAllTransaksi& row) {
        return row.Data_transaksi.Id_transaksi;
      }};
  // An absent id leaves the query unfiltered, while any given id, 0 included, adds the condition
  // and its single argument.
  if (konsumen_id) {
    listing.conditions.emplace_back(kForOneKonsumen);
    listing.args.emplace_back(*konsumen_id);
  }
  return listing;
}

std::string AllTransaksisCheck(const platform::web::Controller& controller) {
  return TransaksiCheck(platform::json::read<Transaksis>(controller.body()));
}

std::string TransaksiCheck(const Transaksis& body) {
  const models::Transaksi& t = body.Transaksi;
  platform::web::Validator validator;
  // Keep this order: a body lacking both Otr and Nama_aset is answered for Otr, the earlier call.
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
  co_await serve_listing(*this, services_.database, "GetAllTransaksis", joined_transaksis());
}

net::awaitable<void> TransaksisController::GetTransaksiByIdKons() {
  co_await serve_listing(*this, services_.database, "GetTransaksiByIdKons", joined_transaksis(param_int(":id")));
}

net::awaitable<void> TransaksisController::GetTransaksisById() {
  // Bound by reference: a plain auto would fill a copy and leave the kept list untouched.
  auto& rows = kept<platform::List<Transaksis>>();
  const auto read = co_await services_.database.query_table("Transaksis", "id", param_int(":id"), rows);
  // The row count is tested before the list, so a read of 0 rows answers null whatever the list
  // holds.
  serve_rows(*this, "GetTransaksisById", read, rows);
}

net::awaitable<void> TransaksisController::CreateTransaksis() {
  if (answer_check_failure(*this, AllTransaksisCheck(*this))) co_return;
  Transaksis row = row_from_body(body(), 0);
  const auto inserted = co_await services_.database.insert(row);
  put_insert_outcome(*this, "CreateTransaksis", inserted);
  serve_json();
}

net::awaitable<void> TransaksisController::UpdateTransaksis() {
  if (answer_check_failure(*this, AllTransaksisCheck(*this))) co_return;
  // The id comes from the path and the fields from the body, so the body cannot redirect the
  // update to another row.
  Transaksis row = row_from_body(body(), param_int(":id"));
  const auto changed = co_await services_.database.update(row);
  put_update_outcome(*this, "UpdateTransaksis", changed);
  serve_json();
}

}  // namespace controllers
