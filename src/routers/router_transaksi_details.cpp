/*
 * Registers the four instalment routes with their handlers and descriptions. Both writes work
 * directly on the database, so they can report a failure there, and the update can also report a
 * missing row. Both reads answer the same pair of lists, transactions and instalments, and
 * therefore share one schema, one example and one explanatory text. The reads differ in scope: one
 * covers every consumer, the other a single one.
 */
#include "controllers/transaksi_details_controller.hpp"
#include "routers/route_docs.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksi_details(platform::web::Router& router, const controllers::Services& services) {
  using controllers::TransaksiDetailsController;
  namespace openapi = platform::openapi;
  using platform::web::RouteDoc;
  // Shared by the update and the insert, which accept the same body and refuse it with the same
  // texts.
  const openapi::CheckedRequest body = docs::detail_request();
  // The value is an object holding two lists, so null has to be allowed on the object as a whole.
  const auto side_by_side = [] { return openapi::nullable(openapi::schema<structs::GetTransaksiDetails>()); };
  // The example keeps the rule stated in the text below: joined_row has Id_transaksi 1 and
  // detail_row has Id_Transaksi 1, so the instalment visibly belongs to the transaction. Changing
  // one sample id means changing the other.
  const auto side_by_side_example = [] {
    return openapi::example("valid", "one transaction and its instalment",
                            structs::GetTransaksiDetails{std::vector<structs::GetAllTransaksi>{docs::joined_row()},
                                                         std::vector<models::Transaksi_details>{docs::detail_row()}});
  };
  // Two points surprise clients. A consumer with transactions but no instalments gets null, not a
  // half-filled object. And limit counts transactions only: with limit=2 and twelve instalments
  // for each transaction, a page holds 2 transactions and 24 instalments.
  const std::string lists =
      "Two lists side by side, neither nested in the other: Transaksis, the transactions joined with their "
      "consumers, and Transaksi_details, their instalments; an instalment belongs to the transaction whose "
      "Data_transaksi.Id_transaksi equals its Id_Transaksi. Null unless both lists have rows. A page counts "
      "transactions; the instalments listed are those of the transactions the page covers.";

  // A missing row answers 404 here, unlike the reads, which answer 200 with null. The success text
  // has two blanks on each side of the equals sign; the prefix and the example must both keep
  // them, or the example would not match its schema.
  router.add(
      "PUT", "/transaksidetails/:id", &TransaksiDetailsController::UpdateTransaksiDetails, services,
      RouteDoc{.operation_id = "UpdateTransaksiDetails",
               .summary = "Update an instalment",
               .description = "Writes the body's instalment fields over the row with this id; both time "
                              "stamps become the time of the update.",
               .tag = "transaksidetails",
               .path_parameters = {docs::id_parameter("The instalment's id.", true)},
               .request = body.request,
               .replies = {docs::write_outcome(body, openapi::text_prefix("Successfully update data with id  =  "),
                                               "Successfully update data with id  =  1",
                                               "Updated: the text ends in the path's id as it came."),
                           docs::no_such_row(), docs::failure("database")}});

  // Since the transaction is not looked up, no reply is listed for an Id_Transaksi that names
  // none. The success text carries no id, so it is described as a constant and not as a prefix.
  router.add("POST", "/transaksidetails/", &TransaksiDetailsController::CreateTransaksiDetails, services,
             RouteDoc{.operation_id = "CreateTransaksiDetails",
                      .summary = "Add an instalment",
                      .description = "Inserts the body's instalment fields; the transaction is not looked up.",
                      .tag = "transaksidetails",
                      .request = body.request,
                      .replies = {docs::write_outcome(body, openapi::text_const("Successfully save data"),
                                                      "Successfully save data", "Stored."),
                                  docs::failure("database")}});

  // No not_found example is asked for because the route takes no id; the null case is explained
  // only in the shared text.
  router.add("GET", "/transaksidetails/", &TransaksiDetailsController::GetAllTransaksiDetails, services,
             RouteDoc{.operation_id = "GetAllTransaksiDetails",
                      .summary = "Every transaction and every instalment",
                      .tag = "transaksidetails",
                      .paging = docs::pages(),
                      .replies = {docs::read_outcome(side_by_side(), {side_by_side_example()}, lists),
                                  docs::failure("database")}});

  // The same path pattern as the update, but here the id names a consumer, not an instalment, so
  // an id taken from an instalment row would select by the wrong key. An id without a match gives
  // null, hence the not_found flag on both the parameter and the reply.
  router.add("GET", "/transaksidetails/:id", &TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen, services,
             RouteDoc{.operation_id = "GetTransaksiDetailsByIdKonsumen",
                      .summary = "The transactions and instalments of one consumer",
                      .tag = "transaksidetails",
                      .path_parameters = {docs::id_parameter("The consumer's id (not an instalment's).", true)},
                      .paging = docs::pages(),
                      .replies = {docs::read_outcome(side_by_side(), {side_by_side_example()}, lists, true),
                                  docs::failure("database")}});
}

}  // namespace routers
