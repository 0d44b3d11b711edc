/*
 * Builds the records API's routing table, its CORS filter and the OpenAPI text that describes
 * both. The description is read off a router, so a route appears in it only if it was added before
 * describe() runs; the /openapi.json route is therefore added first, bound to a string that is
 * filled afterwards. describe_unserved() takes the same path over a throwaway router with an
 * unopened database and a sender that refuses everything. The filter and the description both get
 * their CORS settings from cors_options(), so the document states the policy the filter applies.
 */
#include "routers/routers.hpp"

#include "controllers/api_description_controller.hpp"
#include "platform/core/ascii.hpp"
#include "platform/openapi/openapi.hpp"

namespace routers {
namespace {

// Cuts the list at its commas, trims blanks around each piece and drops empty pieces. For "a, ,b"
// the pieces are "a", " " and "b", and the result is {"a", "b"}. An empty list gives an empty
// vector.
std::vector<std::string> split_origins(const std::string& list) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  // The bound includes list.size(), so that a list ending in a comma yields one last empty piece;
  // substr accepts a start equal to the size.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    // The last piece has no comma after it. Taking the end of the list as its comma moves start
    // past list.size() below, which ends the loop.
    if (comma == std::string::npos) comma = list.size();
    const std::string_view origin =
        platform::ascii::trim(std::string_view(list).substr(start, comma - start), platform::ascii::kBlanks);
    // The view points into `list`, so the origin is copied into a string that outlives it.
    if (!origin.empty()) origins.emplace_back(origin);
    start = comma + 1;
  }
  return origins;
}

// A sender for routes that are described, never served.
class UnservedSender : public controllers::MessageSender {
 public:
  // Fails as permanent rather than transient: waiting would not make this sender able to send.
  boost::asio::awaitable<platform::Status> send(std::string_view, std::string) override {
    co_return platform::Error::permanent("the routes are not served");
  }
};

constexpr std::string_view kDescription =
    "The records of a consumer-financing business: consumers (konsumen), their financing transactions "
    "(transaksi) and the monthly instalments of each transaction (transaksidetails).\n\n"
    "JSON. Keys are the field names exactly as written (Full_name, Id_Transaksi), and a reply writes every "
    "field. Times are RFC 3339 texts (the Time schema); 0001-01-01T00:00:00Z means no time set. A read that finds "
    "no row answers null with status 200: a list reply is never an empty array. Messages (success texts, check "
    "texts, \"Error\") are JSON strings. A write whose body fails its check answers 200 with the check text, and "
    "nothing is written or queued. The instalment listings answer two lists side by side, Transaksis and "
    "Transaksi_details. Replies are compact JSON in run mode prod and indented in any other; long listings are "
    "sent in chunked transfer encoding as they are read.";

}  // namespace

// Only adds routes. The /openapi.json route is added separately, because it is bound to the
// finished document and not to the services.
void register_routes(platform::web::Router& router, const controllers::Services& services) {
  router_konsumens(router, services);
  router_transaksi_details(router, services);
  router_transaksis(router, services);
}

void install_cors_filter(platform::web::Router& router, const std::string& allowed_origins) {
  router.insert_filter("*", platform::web::FilterStage::before_router,
                       platform::web::cors_filter(cors_options(allowed_origins)));
}

// Only the origins depend on the setting; credentials, methods and headers are the same for every
// deployment. Allowing any origin goes through the pattern "*" in the list, as allow_all_origins
// stays false.
platform::web::CorsOptions cors_options(const std::string& allowed_origins) {
  platform::web::CorsOptions options;
  options.allow_all_origins = false;
  options.allow_origins = split_origins(allowed_origins);
  options.allow_credentials = true;
  options.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  options.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  options.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  return options;
}

// The handler is bound to `document` itself, which may still be empty at this point, so the caller
// must keep that string alive for as long as the router serves.
void router_openapi(platform::web::Router& router, const std::string& document) {
  namespace openapi = platform::openapi;
  router.add("GET", "/openapi.json", &controllers::ApiDescriptionController::GetOpenApi, document,
             platform::web::RouteDoc{.operation_id = "GetOpenApi",
                                     .summary = "This description",
                                     .tag = "description",
                                     .replies = {{200,
                                                  "The OpenAPI 3.1 document of this API, as `danaloka openapi` prints "
                                                  "it for the same settings.",
                                                  {openapi::json_content(openapi::any_object())},
                                                  {}}}});
}

platform::Result<std::string> describe(const platform::web::Router& router, const ApiFacts& facts) {
  return platform::openapi::document(
      router, {.title = "danaloka records API",
               .version = "1",
               .description = std::string(kDescription),
               .server_url = "http://" + (facts.listen.empty() ? std::string("127.0.0.1:8080") : facts.listen),
               .tags = {{"konsumen", "Consumers. Their writes are queued for the records writer, not stored here."},
                        {"transaksi", "Financing transactions, each joined with its consumer in the listings."},
                        {"transaksidetails", "Instalments, listed beside the transactions they belong to."},
                        {"description", "This document."}},
               .bearer = facts.bearer,
               .read_tokens = facts.read_tokens,
               .cors = cors_options(facts.allowed_origins),
               .body_limit = facts.body_limit,
               .header_limit = facts.header_limit});
}

// The database, the sender and the document text are locals declared before the router, so they
// outlive it. No handler runs here; the routes are only read.
platform::Result<std::string> describe_unserved(const ApiFacts& facts, bool records_writer) {
  const std::shared_ptr<platform::orm::Database> database = platform::orm::Database::unopened();
  UnservedSender sender;
  const controllers::Services services{.database = *database, .messages = sender, .records_writer = records_writer};
  platform::web::Router router;
  register_routes(router, services);
  // Stays empty: the route needs a string to bind to, and describe() returns its text instead of
  // storing it here.
  const std::string unserved;
  router_openapi(router, unserved);
  return describe(router, facts);
}

}  // namespace routers
