// The records API's routes and its CORS filter, put on the router during start-up (routes before
// the filter; both before the router is served). Main thread only.
#pragma once

#include <string>

#include "controllers/services.hpp"
#include "platform/web/web.hpp"

namespace routers {

// The thirteen routes: consumer routes, then instalment detail routes, then transaction routes,
// each bound to `services`, which must outlive the router's serving.
void register_routes(platform::web::Router& router, const controllers::Services& services);

// The CORS filter for every path, before routing. `allowed_origins` is the setting
// CORS_ALLOWED_ORIGINS: comma-separated origin patterns ("*" for any).
void install_cors_filter(platform::web::Router& router, const std::string& allowed_origins = "*");

// One initialiser per handler class, in the order register_routes calls them.
void router_konsumens(platform::web::Router& router, const controllers::Services& services);
void router_transaksi_details(platform::web::Router& router, const controllers::Services& services);
void router_transaksis(platform::web::Router& router, const controllers::Services& services);

}  // namespace routers
