/*
 * Registers the four consumer routes, each with its handler and its description. The two writes
 * put messages on queues, so their failure reply names the broker, while the two reads name the
 * database. One setting in services, records_writer, changes how the create route is described:
 * which queues it publishes to and whether it can refuse a Nik that is already stored. The
 * handlers are the same in both cases.
 */
#include "controllers/konsumens_controller.hpp"
#include "routers/route_docs.hpp"
#include "routers/routers.hpp"

namespace routers {

void router_konsumens(platform::web::Router& router, const controllers::Services& services) {
  using controllers::KonsumensController;
  namespace openapi = platform::openapi;
  using platform::web::RouteDoc;
  // Built once for both writes: its request part describes what they accept, and its check texts
  // and refusals go through write_outcome into their replies, so the two sides agree.
  const openapi::CheckedRequest body = docs::konsumen_request();

  // The id is not looked up before queueing, so there is no 404 and the parameter gets no
  // not_found example. The success text is given as a prefix because it ends in the path's own
  // text: for /konsumen/abc it ends in abc, although that id reads as 0.
  router.add("PUT", "/konsumen/:id", &KonsumensController::UpdateKonsumens, services,
             RouteDoc{.operation_id = "UpdateKonsumens",
                      .summary = "Queue an update of a consumer",
                      .description = "Publishes the consumer with this id, built from the body, on the queue "
                                     "updateKonsumens; no table is touched here, and an id no consumer has is "
                                     "queued all the same. Date_birth is sent as the time it names, or the zero "
                                     "time when it is not YYYY-MM-DD.",
                      .tag = "konsumen",
                      .path_parameters = {docs::id_parameter("The consumer's id.")},
                      .request = body.request,
                      .replies = {docs::write_outcome(body, openapi::text_prefix("Successfully update data with id "),
                                                      "Successfully update data with id 1",
                                                      "Queued: the text ends in the path's id as it came."),
                                  docs::failure("publish to the broker")}});

  // Kept in a variable, unlike the other routes, because its replies depend on records_writer and
  // one more may be added before registration. With the records writer, the request publishes to
  // one queue and the mail is asked for after the consumer is stored; without it, both messages
  // are published at once.
  RouteDoc create{.operation_id = "CreateKonsumens",
                  .summary = "Queue a new consumer and its welcome mail",
                  .description = services.records_writer
                                     ? "Publishes the body as it came on the queue createKonsumens; the records "
                                       "writer stores it and then asks for the welcome mail."
                                     : "Publishes the body as it came on the queues createKonsumens and "
                                       "sendEmailToKonsumens (the welcome mail); no table is touched here.",
                  .tag = "konsumen",
                  .request = body.request,
                  .replies = {docs::write_outcome(body, openapi::text_const("Successfully insert data"),
                                                  "Successfully insert data", "Queued."),
                              docs::failure("publish to the broker")}};
  // Uses the same condition as the description above, and the two must stay in step. Without the
  // records writer the route touches no table, so it has no stored Nik to compare with and the 409
  // is left out.
  if (services.records_writer) {
    create.replies.push_back({409,
                              "A consumer with this Nik is stored already: nothing is queued.",
                              {openapi::json_content(openapi::text_const("Nik already registered"))},
                              {}});
  }
  // The description is moved into the router, so any change to it has to come before this call.
  router.add("POST", "/konsumen/", &KonsumensController::CreateKonsumens, services, std::move(create));

  // An empty table answers null and not an empty array, which is why the schema is a List and the
  // reply text mentions null. The example is a vector of one row, in the same array form the route
  // answers.
  router.add(
      "GET", "/konsumen/", &KonsumensController::GetAllKonsumens, services,
      RouteDoc{.operation_id = "GetAllKonsumens",
               .summary = "Every consumer",
               .tag = "konsumen",
               .paging = docs::pages(),
               .replies = {docs::read_outcome(openapi::schema<platform::List<models::Konsumens>>(),
                                              {openapi::example("valid", "one consumer",
                                                                std::vector<models::Konsumens>{docs::konsumen_row()})},
                                              "The consumers in id order; null when there are none."),
                           docs::failure("database")}});

  // Answers an array even for one consumer, with the same schema as the full listing. The flag is
  // passed twice on purpose: id_parameter adds the missing id and read_outcome adds the null
  // reply, both under the name not_found, so request and reply examples pair up. Setting only one
  // would leave an example without its counterpart.
  router.add(
      "GET", "/konsumen/:id", &KonsumensController::GetKonsumensById, services,
      RouteDoc{.operation_id = "GetKonsumensById",
               .summary = "One consumer",
               .tag = "konsumen",
               .path_parameters = {docs::id_parameter("The consumer's id.", true)},
               .replies = {docs::read_outcome(openapi::schema<platform::List<models::Konsumens>>(),
                                              {openapi::example("valid", "consumer 1",
                                                                std::vector<models::Konsumens>{docs::konsumen_row()})},
                                              "An array of the one consumer; null when no consumer has the id.", true),
                           docs::failure("database")}});
}

}  // namespace routers
