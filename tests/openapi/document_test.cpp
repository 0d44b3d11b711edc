// The API description over a small record and route table of the test's own: the schemas follow
// the JSON writer and the check, a field or a route added shows with no other edit, the serving
// layer's replies are on every operation, and what cannot be described is refused.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "platform/json/json.hpp"
#include "platform/openapi/openapi.hpp"
#include "platform/web/validator.hpp"
#include "support/json_schema.hpp"
#include "support/openapi_lint.hpp"

namespace sample {

// Used in both ways a record can appear: embedded in Row, where its fields become Row's own, and
// as a plain member of Summary, where it stays an object under Total.
struct Part {
  std::string Name;
  int64_t Count = 0;
};
// Code that walks the record through Boost.Describe sees just the members listed here, so a new
// field has to be added to the list as well as to the struct.
BOOST_DESCRIBE_STRUCT(Part, (), (Name, Count))

struct Row {
  int64_t Id = 0;
  platform::Embedded<sample::Part> Part;
  platform::Time Created;
};
// Part is listed as one member, but being embedded it shows as Name and Count between Id and
// Created.
BOOST_DESCRIBE_STRUCT(Row, (), (Id, Part, Created))

// Row with one field more.
struct NotedRow {
  int64_t Id = 0;
  platform::Embedded<sample::Part> Part;
  platform::Time Created;
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(NotedRow, (), (Id, Part, Created, Note))

struct Summary {
  platform::List<Row> Rows;
  Part Total;
};
BOOST_DESCRIBE_STRUCT(Summary, (), (Rows, Total))

}  // namespace sample

namespace {

namespace bj = boost::json;
namespace openapi = platform::openapi;
namespace web = platform::web;
using testing_support::at_pointer;
using testing_support::parse_json;
using testing_support::schema_violation;

// The routes give the full media type, but the document keys its content by application/json
// without the charset, as the pointers in the tests show.
constexpr std::string_view kJson = "application/json; charset=utf-8";

// Reads a body as R and applies the row service's rules to its embedded Part. An empty result
// means the body passes, otherwise it is the refusal text. R needs such a Part, as Row and
// NotedRow have.
template <class R>
std::string part_check(std::string_view body) {
  const R row = platform::json::read<R>(body);
  web::Validator validator;
  validator.required("Name", row.Part.Name, 20);
  validator.required("Count", row.Part.Count);
  return validator.check_text();
}

std::string json_text(std::string_view text) {
  return platform::json::write(text, platform::json::Layout::compact).value();
}

// The table a service of rows would register: a paged listing, an update with a checked body and a
// summary that is null when there is nothing to sum.
template <class R>
std::vector<web::DocumentedRoute> routes_for() {
  R valid;
  valid.Id = 7;
  valid.Part.Name = "bolt";
  valid.Part.Count = 3;
  // A copy that differs only in the Name, so its refusal can come from no other rule. Two blanks
  // are not an empty string, so this covers a case that missing_Name does not.
  R blank = valid;
  blank.Part.Name = "  ";
  // checked_request is given the check itself. Its result holds the request, the texts the check
  // gave and the matching reply examples, which all go into the PUT route below.
  auto body = openapi::checked_request<R>(valid, part_check<R>, {{"blank_Name", "a Name of blanks", blank}});

  // A failed check is answered with status 200 too, so the body is either a text beginning with
  // "Updated " or one of the check's own texts.
  web::Content updated{std::string(kJson), openapi::one_of({openapi::text_prefix("Updated "), body.check_texts}),
                       body.refusals};
  updated.examples.push_back(openapi::example("valid", "the row was updated", std::string("Updated 1")));
  // The tests below address this table by position: 0 is the listing, 1 the update, 2 the summary.
  // Another order would break them.
  return {
      {"GET",
       "/rows/",
       {.operation_id = "ListRows",
        .summary = "All rows",
        .tag = "rows",
        .paging = web::Paging{100,
                              std::numeric_limits<int64_t>::max(),
                              "A page of rows.",
                              {{"limit_zero", "limit 0", "limit", "0", json_text("limit must be from 1 to 100")}}},
        .replies =
            {{200, "The rows, or null.", {{std::string(kJson), openapi::schema<platform::List<R>>(), {}}}, {}}}}},
      {"PUT",
       "/rows/:id",
       {.operation_id = "UpdateRow",
        .summary = "Update a row",
        .tag = "rows",
        .path_parameters = {{"id",
                             "The row's id.",
                             openapi::integer_between(1, std::numeric_limits<int32_t>::max()),
                             {openapi::example("valid", "row 1", int64_t{1})}}},
        .request = body.request,
        .replies = {{200, "Updated, or the check text.", {std::move(updated)}, {}}}}},
      {"GET",
       "/summary",
       {.operation_id = "Summary",
        .summary = "The sum of the rows",
        .tag = "rows",
        .replies = {{200,
                     "The summary, or null.",
                     {{std::string(kJson), openapi::nullable(openapi::schema<sample::Summary>()), {}}},
                     {}}}}},
  };
}

// Builds and parses the document. The options come by value, so an empty title or version can be
// filled in without touching the caller's.
bj::value document_of(const std::vector<web::DocumentedRoute>& routes, openapi::DocumentOptions options = {}) {
  if (options.title.empty()) options.title = "Rows";
  if (options.version.empty()) options.version = "1";
  auto text = openapi::document(routes, options);
  EXPECT_TRUE(text.ok()) << text.error();
  // The failure is already recorded; a null value lets the test go on instead of reading a text
  // that is not there.
  if (!text) return {};
  bool ok = false;
  bj::value document = parse_json(*text, &ok);
  EXPECT_TRUE(ok) << *text;
  return document;
}

// Looks up a JSON pointer that must exist. The reference points into document, which has to
// outlive it; for a missing place it is a static null, valid after the failure is recorded. Where
// absence is expected the tests call at_pointer instead.
const bj::value& at(const bj::value& document, std::string_view pointer) {
  static const bj::value none;
  const bj::value* found = at_pointer(document, pointer);
  EXPECT_NE(found, nullptr) << pointer;
  return found != nullptr ? *found : none;
}

// Boost.JSON objects keep insertion order, so the list can be compared with the order of the
// fields. Anything but an object gives an empty list.
std::vector<std::string> keys_of(const bj::value& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& member : object.get_object()) keys.emplace_back(member.key());
  }
  return keys;
}

// The elements have to be strings, since get_string does not convert other kinds. Anything but an
// array gives an empty list.
std::vector<std::string> texts_of(const bj::value& array) {
  std::vector<std::string> texts;
  if (array.is_array()) {
    for (const auto& element : array.get_array()) texts.emplace_back(element.get_string());
  }
  return texts;
}

// Empty when the JSON text satisfies the schema at the pointer, otherwise what is wrong. The whole
// document goes along because schemas refer to each other by $ref from its root.
std::string violation(const bj::value& document, std::string_view schema_pointer, std::string_view json) {
  bool ok = false;
  const bj::value value = parse_json(json, &ok);
  EXPECT_TRUE(ok) << json;
  return schema_violation(document, at(document, schema_pointer), value);
}

TEST(OpenApiSchemas, RecordsAreWhatTheWriterWrites) {
  const bj::value document = document_of(routes_for<sample::Row>());
  const bj::value& row = at(document, "/components/schemas/Row");
  const std::vector<std::string> fields = {"Id", "Name", "Count", "Created"};
  EXPECT_EQ(keys_of(row.at("properties")), fields) << "embedded fields in place, in order";
  EXPECT_EQ(texts_of(row.at("required")), fields);
  EXPECT_EQ(row.at("additionalProperties"), false);
  EXPECT_EQ(bj::serialize(row.at("properties").at("Created")), R"({"$ref":"#/components/schemas/Time"})");

  sample::Row value;
  value.Id = 1;
  value.Part.Name = "<b>\"quoted\"";
  value.Part.Count = -5;
  value.Created = platform::Time::from_civil({2026, 3, 1, 8, 15, 30, 500000000}, 7 * 3600);
  // The second row here and the second summary below are left at their defaults, so zero values
  // are held against the schema as well as filled ones.
  sample::Summary summary{std::vector<sample::Row>{value, sample::Row{}}, sample::Part{"all", 2}};
  for (const std::string& written :
       {platform::json::write(summary, platform::json::Layout::compact).value(),
        platform::json::write(sample::Summary{}, platform::json::Layout::compact).value()}) {
    EXPECT_EQ(violation(document, "/components/schemas/Summary", written), "") << written;
  }
  EXPECT_NE(violation(document, "/components/schemas/Summary", R"({"Rows":null})"), "") << "Total is always written";
  // Complete but for the surplus Extra, so the violation comes from additionalProperties being
  // false.
  EXPECT_NE(violation(document, "/components/schemas/Row",
                      R"({"Id":1,"Name":"","Count":0,"Created":"0001-01-01T00:00:00Z","Extra":1})"),
            "");
}

TEST(OpenApiSchemas, TimeIsTheWritersText) {
  const bj::value document = document_of(routes_for<sample::Row>());
  // regex_search accepts a match anywhere in the text, as JSON Schema's pattern does, so the
  // pattern has to anchor itself to refuse surplus text.
  const std::regex pattern(std::string(at(document, "/components/schemas/Time/pattern").get_string()));
  // A default time, a whole second, a fraction with trailing zeros at an offset of -5 * 3600 -
  // 1800 = -19800 seconds, or -05:30, and nine fraction digits at +14:00 in the last year of four
  // digits.
  for (const platform::Time& time : {platform::Time{}, platform::Time::from_civil({2026, 3, 1, 8, 15, 30, 0}),
                                     platform::Time::from_civil({2026, 3, 1, 8, 15, 30, 120000000}, -5 * 3600 - 1800),
                                     platform::Time::from_civil({9999, 12, 31, 23, 59, 59, 999999999}, 14 * 3600)}) {
    const std::string text = platform::json::format_time(time).value();
    EXPECT_TRUE(std::regex_search(text, pattern)) << text;
  }
  // Each is off in one point: a trailing zero in the fraction, a point without digits, a space for
  // the T, an offset without a colon, ten fraction digits.
  for (const char* text : {"2026-03-01T08:15:30.50Z", "2026-03-01T08:15:30.Z", "2026-03-01 08:15:30Z",
                           "2026-03-01T08:15:30+0700", "2026-03-01T08:15:30.1234567890Z"}) {
    EXPECT_FALSE(std::regex_search(std::string(text), pattern)) << text << " is not what the writer writes";
  }
}

TEST(OpenApiSchemas, TheCheckDecidesWhatTheRequestRequires) {
  const bj::value document = document_of(routes_for<sample::Row>());
  const bj::value& request = at(document, "/components/schemas/RowRequest");
  // Id and Created are not required: part_check never asks for them, though the schema of a
  // written Row requires them.
  EXPECT_EQ(texts_of(request.at("required")), (std::vector<std::string>{"Name", "Count"}));
  EXPECT_EQ(request.at("properties").at("Name").at("maxLength"), 20) << "the longest Name the check takes";
  const bj::value& count = request.at("properties").at("Count");
  // Count is an int64_t in the record; the narrower range comes from the check, which refuses
  // values beyond 32 bits.
  EXPECT_EQ(count.at("minimum"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(count.at("maximum"), std::numeric_limits<int32_t>::max());

  const std::string operation = "/paths/~1rows~1{id}/put";
  const bj::value& examples = at(document, operation + "/requestBody/content/application~1json/examples");
  // First the valid body, then one broken body per way a checked field can fail, then the variant
  // that routes_for added.
  EXPECT_EQ(keys_of(examples), (std::vector<std::string>{"valid", "missing_Name", "Name_too_long", "missing_Count",
                                                         "Count_beyond_32_bits", "blank_Name"}));
  const bj::value& replies = at(document, operation + "/responses/200/content/application~1json/examples");
  const std::map<std::string, std::string> texts = {
      {"missing_Name", "Name Can not be empty"},          {"missing_Count", "Count Can not be empty"},
      {"Count_beyond_32_bits", "Count Can not be empty"}, {"blank_Name", "Name Can not be empty"},
      {"Name_too_long", "Name Can not be empty"},         {"valid", "Updated 1"}};
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(replies.at(name).at("value"), text.c_str()) << name;
  }
  // The schema and the check agree on each example: only the valid one passes both.
  const bj::value& schema = at(document, operation + "/requestBody/content/application~1json/schema");
  const bj::value& reply_schema = at(document, operation + "/responses/200/content/application~1json/schema");
  for (const auto& [name, entry] : examples.get_object()) {
    const std::string problem = schema_violation(document, schema, entry.at("value"));
    EXPECT_EQ(problem.empty(), name == "valid") << name << ": " << problem;
    EXPECT_EQ(part_check<sample::Row>(bj::serialize(entry.at("value"))).empty(), name == "valid") << name;
    EXPECT_EQ(schema_violation(document, reply_schema, replies.at(std::string(name)).at("value")), "") << name;
  }
}

TEST(OpenApiDocument, AFieldOrARouteAddedShowsWithNoOtherEdit) {
  const bj::value noted = document_of(routes_for<sample::NotedRow>());
  EXPECT_EQ(keys_of(at(noted, "/components/schemas/NotedRow/properties")),
            (std::vector<std::string>{"Id", "Name", "Count", "Created", "Note"}));
  EXPECT_EQ(texts_of(at(noted, "/components/schemas/NotedRowRequest/required")),
            (std::vector<std::string>{"Name", "Count"}))
      << "the check does not ask for Note";

  std::vector<web::DocumentedRoute> routes = routes_for<sample::Row>();
  // Shows first that the operation is absent, so its later presence is due to the route pushed
  // next. The pointer is only compared with null, as the temporary document does not outlive this
  // statement.
  EXPECT_EQ(at_pointer(document_of(routes), "/paths/~1rows~1{id}/delete"), nullptr);
  // No path_parameters are given: the id checked below is taken from :id in the pattern.
  routes.push_back({"DELETE",
                    "/rows/:id",
                    {.operation_id = "DeleteRow",
                     .summary = "Delete a row",
                     .replies = {{200, "Deleted.", {{std::string(kJson), openapi::text_const("Deleted"), {}}}, {}}}}});
  const bj::value document = document_of(routes);
  EXPECT_EQ(at(document, "/paths/~1rows~1{id}/delete/operationId"), "DeleteRow");
  EXPECT_EQ(at(document, "/paths/~1rows~1{id}/delete/parameters/0/name"), "id");
  EXPECT_EQ(at(document, "/paths/~1rows~1{id}/delete/parameters/0/in"), "path");
}

TEST(OpenApiDocument, PathsParametersAndPages) {
  const bj::value document = document_of(routes_for<sample::Row>());
  EXPECT_EQ(keys_of(at(document, "/paths")), (std::vector<std::string>{"/rows/", "/rows/{id}", "/summary"}));
  const bj::value& id = at(document, "/paths/~1rows~1{id}/put/parameters/0");
  EXPECT_EQ(id.at("required"), true);
  EXPECT_EQ(id.at("schema").at("maximum"), std::numeric_limits<int32_t>::max());

  const bj::value& parameters = at(document, "/paths/~1rows~1/get/parameters");
  // ASSERT stops on a wrong count, since the elements are indexed below. Both come from the
  // route's Paging: limit goes up to its 100, after up to the int64_t maximum.
  ASSERT_EQ(parameters.get_array().size(), 2u);
  const bj::value& limit = parameters.at(0);
  EXPECT_EQ(limit.at("name"), "limit");
  EXPECT_EQ(limit.at("in"), "query");
  EXPECT_EQ(limit.at("required"), false);
  EXPECT_EQ(limit.at("schema").at("minimum"), 1);
  EXPECT_EQ(limit.at("schema").at("maximum"), 100);
  // The Paging gives this value as the text "0"; the document holds it as a number.
  EXPECT_EQ(limit.at("examples").at("limit_zero").at("value"), 0);
  const bj::value& after = parameters.at(1);
  EXPECT_EQ(after.at("schema").at("minimum"), 0);
  EXPECT_EQ(after.at("schema").at("maximum"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(at(document, "/paths/~1rows~1/get/responses/400/content/application~1json/examples/limit_zero/value"),
            "limit must be from 1 to 100");
  // 400 has two media types: JSON for a refused page parameter, plain text for the serving layer's
  // own reply.
  EXPECT_EQ(at(document, "/paths/~1rows~1/get/responses/400/content/text~1plain/schema/const"), "Bad Request\n");
  EXPECT_EQ(at(document, "/paths/~1rows~1/get/responses/200/headers/Link/schema/pattern"), "^<");
  EXPECT_EQ(at_pointer(document, "/paths/~1summary/get/parameters"), nullptr) << "only the paged routes take pages";
}

TEST(OpenApiDocument, TheServingLayersRepliesAreOnEveryOperation) {
  openapi::DocumentOptions options;
  options.body_limit = 1000;
  // Built before the token options are set, so open and guarded differ in those alone.
  const bj::value open = document_of(routes_for<sample::Row>(), options);
  options.bearer = true;
  options.read_tokens = true;
  const bj::value guarded = document_of(routes_for<sample::Row>(), options);

  struct Expected {
    const char* status;
    const char* media_type;
    const char* body;  // a const body; empty for any text
  };
  // The media types are written for use in a JSON pointer, where ~1 stands for a slash. The body
  // for 500 is empty because only the presence of its schema is checked.
  const std::vector<Expected> everywhere = {{"400", "text~1plain", "Bad Request\n"},
                                            {"404", "text~1plain", "404 page not found\n"},
                                            {"413", "text~1plain", "Request Entity Too Large\n"},
                                            {"431", "text~1plain", "Request Header Fields Too Large\n"},
                                            {"500", "text~1plain", ""},
                                            {"503", "text~1plain", "Service Unavailable\n"}};
  for (const std::string operation : {"/paths/~1rows~1/get", "/paths/~1rows~1{id}/put", "/paths/~1summary/get"}) {
    for (const bj::value* document : {&open, &guarded}) {
      for (const Expected& expected : everywhere) {
        const std::string content = operation + "/responses/" + expected.status + "/content/" + expected.media_type;
        const bj::value* schema = at_pointer(*document, content + "/schema");
        ASSERT_NE(schema, nullptr) << content;
        if (*expected.body != '\0') {
          EXPECT_EQ(schema->at("const"), expected.body) << content;
        }
      }
    }
    EXPECT_EQ(at_pointer(open, operation + "/responses/401"), nullptr) << "no token, no 401";
    EXPECT_EQ(at(guarded, operation + "/responses/401/content/application~1json/schema/const"), "Unauthorized");
    EXPECT_EQ(at(guarded, operation + "/responses/401/headers/WWW-Authenticate/schema/const"), "Bearer");
  }
  EXPECT_NE(at(open, "/paths/~1rows~1/get/responses/413/description").get_string().find("1000 bytes"),
            std::string::npos);
  // With read_tokens a token may be limited to reading, so 403 belongs to the PUT and not to the
  // GET.
  EXPECT_NE(at_pointer(guarded, "/paths/~1rows~1{id}/put/responses/403"), nullptr);
  EXPECT_EQ(at_pointer(guarded, "/paths/~1rows~1/get/responses/403"), nullptr) << "a read-only token may GET";
  // An empty list asks for no scheme at all; the guarded document names bearer, with no scopes.
  EXPECT_EQ(bj::serialize(at(open, "/security")), "[]");
  EXPECT_EQ(bj::serialize(at(guarded, "/security")), R"([{"bearer":[]}])");
  EXPECT_EQ(at(guarded, "/components/securitySchemes/bearer/scheme"), "bearer");
}

TEST(OpenApiDocument, TextsAreEscapedAndTheCorsRulesPutIntoWords) {
  openapi::DocumentOptions options;
  // The bytes E2 80 A8 are U+2028, the line separator. It has to come back unchanged from the
  // parsed JSON, as do the quote, the tags and the line feed.
  options.description = "Quotes \" and <tags> & a\nline, \xE2\x80\xA8 too";
  options.cors.allow_credentials = true;
  options.cors.allow_methods = {"GET", "PUT"};
  options.cors.allow_headers = {"Origin", "Authorization"};
  const bj::value document = document_of(routes_for<sample::Row>(), options);
  const std::string description(at(document, "/info/description").get_string());
  EXPECT_TRUE(description.starts_with(options.description)) << description;
  // The last phrase is expected because allow_headers above leaves out Content-Type.
  for (const char* words :
       {"Access-Control-Allow-Methods: GET,PUT", "Access-Control-Allow-Headers: Origin,Authorization",
        "Access-Control-Allow-Credentials: true", "Content-Type is not an allowed header"}) {
    EXPECT_NE(description.find(words), std::string::npos) << words;
  }
}

// Each table differs from a describable one in one way.
TEST(OpenApiDocument, RefusesWhatItCannotDescribe) {
  // Makes a fresh table for each case, so one change cannot carry over into the next.
  const auto with = [](auto change) {
    std::vector<web::DocumentedRoute> routes = routes_for<sample::Row>();
    change(routes);
    return routes;
  };
  // Name is left empty while Count is 1, so only the Name rule fails. checked_request does not
  // stop here: the error surfaces when document is called on the table.
  const auto failing_check = [](std::vector<web::DocumentedRoute>& routes) {
    sample::Row unnamed;
    unnamed.Part.Count = 1;
    routes[1].doc.request = openapi::checked_request<sample::Row>(unnamed, part_check<sample::Row>).request;
  };
  // The variant repeats the valid row, so it passes where a variant is expected to be refused.
  const auto passing_variant = [](std::vector<web::DocumentedRoute>& routes) {
    sample::Row valid;
    valid.Part = sample::Part{"a", 1};
    routes[1].doc.request =
        openapi::checked_request<sample::Row>(valid, part_check<sample::Row>, {{"fine", "", valid}}).request;
  };
  const std::vector<std::pair<std::vector<web::DocumentedRoute>, std::string>> cases = {
      {with(failing_check), "PUT /rows/:id: the valid example fails its own check: Name Can not be empty"},
      {with(passing_variant), "PUT /rows/:id: the variant fine passes the check"},
      {with([](auto& routes) { routes.push_back(routes[0]); }), "the operation id ListRows is taken"},
      {with([](auto& routes) {
         // With a new operation id the copy gets past the id rule of the case above and meets the
         // one on method and path.
         routes.push_back(routes[0]);
         routes.back().doc.operation_id = "Again";
       }),
       "GET /rows/: the method and path are described twice"},
      {with([](auto& routes) {
         routes[0].doc.path_parameters.push_back({"id", "", openapi::any_text(), {}});
       }),
       "GET /rows/: the pattern has no parameter id"},
      {with([](auto& routes) { routes[0].method = "BREW"; }), "BREW /rows/: OpenAPI has no name for the method"},
      {with([](auto& routes) {
         // The example ends after the colon, and JSON cut short cannot stand in the document as a
         // value.
         routes[2].doc.replies[0].contents[0].examples.push_back({"cut", "", "{\"Rows\":"});
       }),
       "GET /summary: the example cut is not JSON"},
  };
  for (const auto& [routes, expected] : cases) {
    auto text = openapi::document(routes, {.title = "Rows", .version = "1"});
    ASSERT_FALSE(text.ok()) << expected;
    EXPECT_NE(text.error().find(expected), std::string::npos) << text.error();
  }
}

// An independent validator takes the document, with and without the bearer scheme.
TEST(OpenApiLint, TheDocumentIsValidOpenApi) {
  // Both token options are switched together, so the validator sees the open document and the
  // guarded one.
  for (const bool bearer : {false, true}) {
    openapi::DocumentOptions options{.title = "Rows",
                                     .version = "1",
                                     .description = "Rows and their sum.",
                                     .server_url = "http://127.0.0.1:8080",
                                     .tags = {{"rows", "The rows."}},
                                     .bearer = bearer,
                                     .read_tokens = bearer};
    auto text = openapi::document(routes_for<sample::Row>(), options);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_OPENAPI_VALID(*text);
  }
}

}  // namespace
