// The records API's routes and its CORS filter, put on the router during start-up (routes before
// the filter; both before the router is served), and the API description made of them. Main
// thread only.
#pragma once

#include <cstddef>
#include <string>

#include "controllers/services.hpp"
#include "platform/core/result.hpp"
#include "platform/web/web.hpp"

namespace routers {

// The thirteen routes: consumer routes, then instalment detail routes, then transaction routes,
// each bound to `services`, which must outlive the router's serving.
void register_routes(platform::web::Router& router, const controllers::Services& services);

// The CORS filter for every path, before routing. `allowed_origins` is the setting
// CORS_ALLOWED_ORIGINS: comma-separated origin patterns ("*" for any).
void install_cors_filter(platform::web::Router& router, const std::string& allowed_origins = "*");
// The filter's options for that setting.
platform::web::CorsOptions cors_options(const std::string& allowed_origins);

// GET /openapi.json, bound to `document`: the description that describe() makes once every route
// is on the router, stored there before the router is served.
void router_openapi(platform::web::Router& router, const std::string& document);

// What the description says beyond the routes: where and how the API is served.
struct ApiFacts {
  std::string listen;        // HTTP_LISTEN; empty: the local default of scripts/run
  bool bearer = false;       // API_TOKEN is set
  bool read_tokens = false;  // API_READ_TOKENS is set
  std::string allowed_origins = "*";
  std::size_t body_limit = platform::web::ServerOptions{}.body_limit;
  std::size_t header_limit = platform::web::ServerOptions{}.header_limit;
};

// The OpenAPI document of the router's routes (platform/openapi); an error names a route that
// cannot be described.
platform::Result<std::string> describe(const platform::web::Router& router, const ApiFacts& facts);

// The same document without a database or a broker: the routes are put on a router of its own,
// bound to services that are never called. For `danaloka openapi`.
platform::Result<std::string> describe_unserved(const ApiFacts& facts, bool records_writer);

// One initialiser per handler class, in the order register_routes calls them.
void router_konsumens(platform::web::Router& router, const controllers::Services& services);
void router_transaksi_details(platform::web::Router& router, const controllers::Services& services);
void router_transaksis(platform::web::Router& router, const controllers::Services& services);

}  // namespace routers
