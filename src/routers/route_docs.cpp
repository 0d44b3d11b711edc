/*
 * Builds the sample records, checked request descriptions, paging texts and replies from which the
 * route registrations describe themselves. The three body functions are the root: the row
 * functions copy their fields and add ids and times, and the request functions run the
 * controllers' checks over them, so a changed sample value shows up in request and reply examples
 * alike. The reply functions wrap a schema and its examples into a status, and write_outcome also
 * takes the check texts and refusals of a request built here. Nothing is shared between calls:
 * each one builds its result afresh.
 */
#include "routers/route_docs.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "controllers/konsumens_controller.hpp"
#include "controllers/pages.hpp"
#include "controllers/transaksi_details_controller.hpp"
#include "controllers/transaksis_controller.hpp"
#include "platform/json/json.hpp"

namespace routers::docs {
namespace {

namespace json = platform::json;

// An id that no row of the test data has: the largest that a 32-bit id column holds.
constexpr int64_t kMissingId = std::numeric_limits<int32_t>::max();

// A fixed time seven hours east of UTC, not the clock's, so the examples that carry it stay the
// same from run to run.
platform::Time stamp() { return platform::Time::from_civil({2026, 3, 1, 8, 15, 30, 250000000}, 7 * 3600); }

// Writes the text as a JSON string, quotes included, to match a reply sent as JSON. The result is
// opened without a test, so the text has to be one that the JSON writer accepts.
std::string text_json(std::string_view text) { return json::write(text, json::Layout::compact).value(); }

}  // namespace

structs::GetKonsumen konsumen_body() {
  structs::GetKonsumen body;
  body.Konsumen = models::Konsumen{.Email = "ana@example.com",
                                   .Nik = "3171234567890001",
                                   .Full_name = "Ana Maria Lopes",
                                   .Legal_name = "Ana Maria Lopes",
                                   .Place_birth = "Bandung",
                                   .Salary = 6000000,
                                   .Foto_ktp = "ktp/3171234567890001.jpg",
                                   .Foto_selfie = "selfie/3171234567890001.jpg"};
  // The request carries the birth date as text beside the nested Konsumen, while konsumen_row
  // holds it as a time. Both spell out 17 May 1990 separately, so change them together.
  body.Date_birth = "1990-05-17";
  return body;
}

models::Transaksis transaksi_body() {
  models::Transaksis body;
  body.Transaksi = models::Transaksi{.Id_konsumen = 1,
                                     .No_kontrak = "K-2026-0001",
                                     .Otr = 26000000,
                                     .Admin_fee = 500000,
                                     .Jml_cicilan = 12,
                                     .Jml_bunga = 3,
                                     .Nama_aset = "Motor"};
  return body;
}

models::Transaksi_details detail_body() {
  models::Transaksi_details body;
  body.Transaksi_detail = models::Transaksi_detail{.Id_Transaksi = 1, .Bulan = 1, .Cicilan = 2200000};
  return body;
}

openapi::CheckedRequest konsumen_request() {
  // Starts from the valid body and changes the address alone, so the refusal shown can only come
  // from the Email rule.
  structs::GetKonsumen bad_email = konsumen_body();
  bad_email.Konsumen.Email = "ana@example";
  // The read's result goes straight into KonsumenCheck with no test in between, so the texts
  // documented come from the controller's own check and not from a copy kept here.
  return openapi::checked_request<structs::GetKonsumen>(
      konsumen_body(),
      [](std::string_view body) { return controllers::KonsumenCheck(json::read<structs::GetKonsumen>(body)); },
      {{"invalid_Email", "an address without a dot after its at sign", bad_email}});
}

openapi::CheckedRequest transaksi_request() {
  // Unlike konsumen_request, this passes no bad body of its own; only the valid body and the check
  // go in.
  return openapi::checked_request<models::Transaksis>(transaksi_body(), [](std::string_view body) {
    return controllers::TransaksiCheck(json::read<models::Transaksis>(body));
  });
}

openapi::CheckedRequest detail_request() {
  return openapi::checked_request<models::Transaksi_details>(detail_body(), [](std::string_view body) {
    return controllers::TransaksiDetailCheck(json::read<models::Transaksi_details>(body));
  });
}

models::Konsumens konsumen_row() {
  models::Konsumens row;
  row.Id = 1;
  row.Konsumen = konsumen_body().Konsumen;
  // Midnight at the offset that stamp uses. In UTC this is 17:00 on 16 May 1990, so dropping the
  // offset would move the instant by seven hours.
  row.Date_birth = platform::Time::from_civil({1990, 5, 17, 0, 0, 0, 0}, 7 * 3600);
  row.Created_date = stamp();
  row.Updated_date = stamp();
  return row;
}

structs::GetAllTransaksi joined_row() {
  structs::GetAllTransaksi row;
  row.Data_transaksi.Id_transaksi = 1;
  row.Data_transaksi.Transaksi = transaksi_body().Transaksi;
  // Has to equal the Id_konsumen of transaksi_body, also 1, or the example would join a
  // transaction to another consumer.
  row.Data_konsumen.Konsumen_id = 1;
  row.Data_konsumen.Konsumen = konsumen_body().Konsumen;
  return row;
}

models::Transaksis transaksi_row() {
  models::Transaksis row = transaksi_body();
  // The id and both times are set only on the row; transaksi_body leaves them alone because the
  // routes do not use them from a request.
  row.Id = 1;
  row.Created_date = stamp();
  row.Updated_date = stamp();
  return row;
}

models::Transaksi_details detail_row() {
  models::Transaksi_details row = detail_body();
  row.Id = 1;
  row.Created_date = stamp();
  row.Updated_date = stamp();
  return row;
}

// With not_found false the parameter shows only the valid example, which suits a route that never
// looks the id up.
web::Parameter id_parameter(std::string description, bool not_found) {
  web::Parameter parameter{
      "id",
      std::move(description) + " Read as a signed decimal; any other text reads as 0, which no row has.",
      openapi::integer_between(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
      {openapi::example("valid", "row 1", int64_t{1})}};
  // 2147483647 lies inside the 64-bit range given above, so this example is a well-formed id that
  // finds nothing, not a malformed one.
  if (not_found) parameter.examples.push_back(openapi::example("not_found", "an id no row has", kMissingId));
  return parameter;
}

web::Paging pages() {
  web::Paging paging{controllers::kMaxPageLimit,
                     std::numeric_limits<int64_t>::max(),
                     "With limit, at most that many rows (after the id given by after, when given), and a Link "
                     "header to the next page when more rows may follow; a page is sent whole, with a "
                     "Content-Length. Without limit, a long listing is sent in chunked transfer encoding as it is "
                     "read, and a database failure after it has begun closes the connection without the last "
                     "chunk.",
                     {}};
  // One refused query. The value is kept as text because it goes into the query string as written,
  // and "ten" is no number at all.
  struct Bad {
    const char* name;
    const char* summary;
    const char* parameter;
    const char* value;
  };
  // The value 10001 is written out and not derived from kMaxPageLimit, so it must stay above that
  // constant to be an example of a limit that is too large.
  for (const Bad& bad :
       {Bad{"limit_zero", "limit 0", "limit", "0"}, Bad{"limit_not_a_number", "limit of letters", "limit", "ten"},
        Bad{"limit_too_large", "limit over the most", "limit", "10001"},
        Bad{"after_negative", "a negative after", "after", "-1"}}) {
    // Runs the real page reader on a query such as "?limit=0", so the documented reply follows the
    // reader's wording when that changes.
    const auto page = controllers::parse_page(std::string("?") + bad.parameter + "=" + bad.value);
    // The error is taken only when the reader gave no page.
    paging.bad.push_back({bad.name, bad.summary, bad.parameter, bad.value, text_json(page ? "" : page.error())});
  }
  return paging;
}

web::Reply write_outcome(const openapi::CheckedRequest& body, const web::Schema& success, std::string success_text,
                         std::string description) {
  // A stored write and a refused body both answer 200, so the schema must allow either the success
  // text or a check text.
  web::Content content = openapi::json_content(openapi::one_of({success, body.check_texts}), body.refusals);
  // The refusals are already in the list; inserting at the front puts the valid example ahead of
  // them.
  content.examples.insert(content.examples.begin(),
                          openapi::example("valid", "the body passed its check", success_text));
  return {200,
          std::move(description) +
              " A body that fails its check gets the check text, the first failing field's name, a blank and the "
              "rule's message, with status 200, and nothing is written or queued.",
          {std::move(content)},
          {}};
}

web::Reply read_outcome(const web::Schema& schema, std::vector<web::Example> examples, std::string description,
                        bool not_found) {
  // A read that finds nothing still answers 200, with JSON null as its body, so the missing row is
  // an example here and not a reply of its own.
  if (not_found) examples.push_back(openapi::example("not_found", "no row has the id", nullptr));
  return {200, std::move(description), {openapi::json_content(schema, std::move(examples))}, {}};
}

// The argument is set between "The " and " failed", so pass a noun phrase without an article:
// "database" gives "The database failed".
web::Reply failure(std::string what) {
  return {500,
          "The " + std::move(what) + " failed; the cause is logged, not answered.",
          {openapi::json_content(openapi::text_const("Error"))},
          {}};
}

web::Reply no_such_row() {
  // The same text stands in the schema and in the example, and the two must be changed together.
  return {404,
          "No row has the id: nothing was changed.",
          {openapi::json_content(openapi::text_const("Data not found"),
                                 {openapi::example("not_found", "an id no row has", std::string("Data not found"))})},
          {}};
}

}  // namespace routers::docs
