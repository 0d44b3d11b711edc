/*
 * Registers the five transaction routes with their handlers and descriptions. The writes go
 * straight to the database, and the listings answer transactions joined with their consumers, in
 * pages. The read of a single transaction is the exception: it answers the plain row, without the
 * consumer and without paging. The writes share one checked body, and the two joined reads share
 * one schema and one example.
 */
#include "controllers/transaksis_controller.hpp"
#include "routers/route_docs.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_transaksis(platform::web::Router& router, const controllers::Services& services) {
  using controllers::TransaksisController;
  namespace openapi = platform::openapi;
  using platform::web::RouteDoc;
  // One description serves both writes, so a change to TransaksiCheck shows in the update and the
  // insert alike.
  const openapi::CheckedRequest body = docs::transaksi_request();
  // A List because both joined reads answer an array, or null when there is nothing to list.
  const auto joined = [] { return openapi::schema<platform::List<structs::GetAllTransaksi>>(); };
  // Wraps joined_row in a vector so that the example has the array form of the schema above; a
  // bare row would not match it.
  const auto joined_example = [] {
    return openapi::example("valid", "one transaction with its consumer",
                            std::vector<structs::GetAllTransaksi>{docs::joined_row()});
  };

  // The row is chosen by the path alone: a PUT to /transaksi/1 whose body says Id 7 writes row 1.
  // Creation time is not kept, since both stamps are set to the time of the update. The documented
  // text keeps two blanks on each side of the equals sign, in the prefix and in the example.
  router.add(
      "PUT", "/transaksi/:id", &TransaksisController::UpdateTransaksis, services,
      RouteDoc{.operation_id = "UpdateTransaksis",
               .summary = "Update a transaction",
               .description = "Writes the body's transaction fields over the row with this id; both time "
                              "stamps become the time of the update. Id and the time stamps of the body "
                              "are not used.",
               .tag = "transaksi",
               .path_parameters = {docs::id_parameter("The transaction's id.", true)},
               .request = body.request,
               .replies = {docs::write_outcome(body, openapi::text_prefix("Successfully update data with id  =  "),
                                               "Successfully update data with id  =  1",
                                               "Updated: the text ends in the path's id as it came."),
                           docs::no_such_row(), docs::failure("database")}});

  // The consumer is not looked up, so a body whose Id_konsumen names nobody has no refusal of its
  // own among the replies. The answer does not tell the new id either: its text is constant, and a
  // client has to find the row through a read.
  router.add("POST", "/transaksi/", &TransaksisController::CreateTransaksis, services,
             RouteDoc{.operation_id = "CreateTransaksis",
                      .summary = "Add a transaction",
                      .description = "Inserts the body's transaction fields; the database gives the id. Id and the "
                                     "time stamps of the body are not used, and the consumer is not looked up.",
                      .tag = "transaksi",
                      .request = body.request,
                      .replies = {docs::write_outcome(body, openapi::text_const("Successfully save data"),
                                                      "Successfully save data", "Stored."),
                                  docs::failure("database")}});

  // Only transactions whose consumer exists are listed. One stored with an Id_konsumen that names
  // nobody is therefore absent here, so this listing can be shorter than the table, although the
  // read by id below does not ask for a consumer.
  router.add("GET", "/transaksi/", &TransaksisController::GetAllTransaksis, services,
             RouteDoc{.operation_id = "GetAllTransaksis",
                      .summary = "Every transaction, joined with its consumer",
                      .tag = "transaksi",
                      .paging = docs::pages(),
                      .replies = {docs::read_outcome(joined(), {joined_example()},
                                                     "The transactions whose consumer exists, in transaction id "
                                                     "order; null when there are none."),
                                  docs::failure("database")}});

  // Uses transaksi_row and the Transaksis model, not the joined shape, so clients must not expect
  // consumer fields here. The single row still comes inside an array, and a missing one gives null
  // with status 200, while the update on the same path answers 404.
  router.add("GET", "/transaksi/:id", &TransaksisController::GetTransaksisById, services,
             RouteDoc{.operation_id = "GetTransaksisById",
                      .summary = "One transaction",
                      .tag = "transaksi",
                      .path_parameters = {docs::id_parameter("The transaction's id.", true)},
                      .replies = {docs::read_outcome(
                                      openapi::schema<platform::List<models::Transaksis>>(),
                                      {openapi::example("valid", "transaction 1",
                                                        std::vector<models::Transaksis>{docs::transaksi_row()})},
                                      "An array of the one transaction; null when no transaction has the id.", true),
                                  docs::failure("database")}});

  // The extra konsumen segment sets this path apart from /transaksi/:id, and the id is a
  // consumer's. Null has two causes that the reply does not tell apart: the consumer has no
  // transactions, or there is no such consumer. Unlike the read by transaction id, the result can
  // be long, so it is paged.
  router.add("GET", "/transaksi/konsumen/:id", &TransaksisController::GetTransaksiByIdKons, services,
             RouteDoc{.operation_id = "GetTransaksiByIdKons",
                      .summary = "The transactions of one consumer, joined with it",
                      .tag = "transaksi",
                      .path_parameters = {docs::id_parameter("The consumer's id.", true)},
                      .paging = docs::pages(),
                      .replies = {docs::read_outcome(joined(), {joined_example()},
                                                     "The consumer's transactions in transaction id order; null "
                                                     "when it has none or does not exist.",
                                                     true),
                                  docs::failure("database")}});
}

}  // namespace routers
