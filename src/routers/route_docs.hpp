// What the route registrations describe their routes with (platform/openapi): example records
// that pass the checks, the checks as the description calls them, and the replies several routes
// share. Examples are records, written by the JSON writer; texts the service answers are taken
// from the code that answers them where it exposes them (the page parameters' texts).
#pragma once

#include <string>
#include <vector>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/openapi/openapi.hpp"
#include "platform/web/route_doc.hpp"
#include "structs/structs.hpp"

namespace routers::docs {

namespace web = platform::web;
namespace openapi = platform::openapi;

// Bodies that pass their route's check.
structs::GetKonsumen konsumen_body();
models::Transaksis transaksi_body();
models::Transaksi_details detail_body();

// The write routes' bodies as their checks take them, with a refusal example for each way a
// body fails.
openapi::CheckedRequest konsumen_request();
openapi::CheckedRequest transaksi_request();
openapi::CheckedRequest detail_request();

// Rows as the reads answer them.
models::Konsumens konsumen_row();
structs::GetAllTransaksi joined_row();
models::Transaksis transaksi_row();
models::Transaksi_details detail_row();

// The path parameter ":id": a signed decimal; examples "valid" (1) and, with `not_found`, an id no
// row has.
web::Parameter id_parameter(std::string description, bool not_found = false);

// limit and after, with the reply texts the page reader gives for bad values.
web::Paging pages();

// 200 of a write: its success text (`success`, with the "valid" example) or a check text.
web::Reply write_outcome(const openapi::CheckedRequest& body, const web::Schema& success, std::string success_text,
                         std::string description);

// 200 of a read: the value, null when there is none ("not_found" when the route says so).
web::Reply read_outcome(const web::Schema& schema, std::vector<web::Example> examples, std::string description,
                        bool not_found = false);

// 500 "Error": `what` failed; the cause goes to the log.
web::Reply failure(std::string what);

// 404 "Data not found" for an update whose id names no row.
web::Reply no_such_row();

}  // namespace routers::docs
