/*
 * Answers requests for instalment records: two listings, a creation and an update. A listing pairs
 * the joined transactions with the matching instalments and hands both to one shared helper. A
 * write runs in a fixed order: check the body, build a row from it, await the database, record the
 * outcome, serve. Check and row decode the body through the same type, so they see the same
 * fields.
 */
#include "controllers/transaksi_details_controller.hpp"

#include <optional>

#include "controllers/listings.hpp"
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

// The instalments whose transaction exists, in instalment id order: all of them, or those of one
// consumer.
Listing<Transaksi_details> details_listing(std::optional<int64_t> konsumen_id) {
  Listing<Transaksi_details> listing{
      std::string(kDetailQuery), {}, {}, "transaksi_details.id", [](const Transaksi_details& row) { return row.Id; }};
  if (konsumen_id) {
    // The condition holds one '?', so exactly one argument goes with it; for consumer 7 that
    // argument is 7. Change the two lines together.
    listing.conditions.emplace_back(kDetailsForOneKonsumen);
    listing.args.emplace_back(*konsumen_id);
  }
  return listing;
}

// The instalment fields of the body; its Id and time stamps never reach the database.
Transaksi_details row_from_body(const std::string& body, int64_t id) {
  Transaksi_details row;
  row.Id = id;
  // Only the nested part is copied, so a body carrying Id 9 sent to the path of id 5 still yields
  // a row with Id 5.
  row.Transaksi_detail = platform::json::read<Transaksi_details>(body).Transaksi_detail;
  return row;
}

}  // namespace

std::string AllTransaksiDetailsCheck(const platform::web::Controller& controller) {
  return TransaksiDetailCheck(platform::json::read<Transaksi_details>(controller.body()));
}

std::string TransaksiDetailCheck(const Transaksi_details& body) {
  const models::Transaksi_detail& d = body.Transaksi_detail;
  platform::web::Validator validator;
  // The order of these calls decides which key is named when several are missing: a body lacking
  // both Bulan and Cicilan is answered for Bulan.
  validator.required("Id_Transaksi", d.Id_Transaksi);
  validator.required("Bulan", d.Bulan);
  validator.required("Cicilan", d.Cicilan);
  return validator.check_text();
}

net::awaitable<void> TransaksiDetailsController::GetAllTransaksiDetails() {
  co_await serve_instalment_listing(*this, services_.database, "GetAllTransaksiDetails", joined_transaksis(),
                                    details_listing(std::nullopt));
}

net::awaitable<void> TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen() {
  // Read once and given to both listings, so the transactions and the instalments are narrowed to
  // the same consumer.
  const int64_t konsumen_id = param_int(":id");
  co_await serve_instalment_listing(*this, services_.database, "GetTransaksiDetailsByIdKonsumen",
                                    joined_transaksis(konsumen_id), details_listing(konsumen_id));
}

net::awaitable<void> TransaksiDetailsController::CreateTransaksiDetails() {
  // A failed check has already been served, so the handler must stop here; going on would store
  // the row and serve a second time.
  if (answer_check_failure(*this, AllTransaksiDetailsCheck(*this))) co_return;
  Transaksi_details row = row_from_body(body(), 0);
  const auto inserted = co_await services_.database.insert(row);
  put_insert_outcome(*this, "CreateTransaksiDetails", inserted);
  serve_json();
}

net::awaitable<void> TransaksiDetailsController::UpdateTransaksiDetails() {
  if (answer_check_failure(*this, AllTransaksiDetailsCheck(*this))) co_return;
  Transaksi_details row = row_from_body(body(), param_int(":id"));
  const auto changed = co_await services_.database.update(row);
  put_update_outcome(*this, "UpdateTransaksiDetails", changed);
  serve_json();
}

}  // namespace controllers
