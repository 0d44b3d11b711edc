// The records API's route table and CORS filter as start-up puts them on the router.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_database.hpp"
#include "routers/routers.hpp"
#include "web/run_now.hpp"

namespace {

// Builds the request by hand, without a body, and runs it through the given router, so a test can
// choose the CORS setting and the exact request headers.
platform::web::Response send(const platform::web::Router& router, const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  platform::web::Request request;
  request.method = method;
  request.target = target;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return web_testing::handle_now(router, request);
}

// Puts the routes and the CORS filter on a fresh router. The default "*" admits any origin; a test
// of the setting passes its own list of patterns.
platform::web::Router api_router(const std::string& allowed_origins = "*") {
  platform::web::Router router;
  routers::register_routes(router, app_testing::services());
  routers::install_cors_filter(router, allowed_origins);
  return router;
}

using Routes = app_testing::AppTest;  // the routes are bound to the test database

TEST_F(Routes, PreflightOnAnyRecordsPathEndsAt200WithTheRecordsApiLists) {
  const auto router = api_router();
  // "/elsewhere" is not among the records paths, yet its preflight ends the same way: the filter
  // answers before a route has to match.
  for (const std::string target : {"/konsumen/", "/transaksi/5", "/transaksidetails/", "/elsewhere"}) {
    const auto response = send(router, "OPTIONS", target,
                               {{"Origin", "https://app.test"},
                                {"Access-Control-Request-Method", "PUT"},
                                {"Access-Control-Request-Headers", "content-type, AUTHORIZATION , origin"}});
    EXPECT_EQ(response.status(), 200) << target;
    EXPECT_EQ(response.body, "");
    // The caller's origin is echoed even though the setting is "*", because browsers reject a
    // literal "*" on replies that allow credentials.
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "https://app.test");
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    // The reply lists only the requested headers that are allowed: content-type is dropped, the
    // blanks around the names go, and the caller's spelling "AUTHORIZATION" is kept.
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Headers"), "AUTHORIZATION,origin");
    EXPECT_EQ(response.headers.get("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Credentials"), "true");
  }
}

TEST_F(Routes, AllowedOriginsAreThePatternsOfTheSetting) {
  const auto router = api_router("https://*.bank.test, http://localhost:????");
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{{"https://app.bank.test", true},
                                                                                 {"http://localhost:8080", true},
                                                                                 {"http://localhost:80", false},
                                                                                 {"https://evil.test", false}}) {
    // The path has no route, so what is checked here is the filter's work alone: an allowed origin
    // gets its header even on such a reply, and a refused one is told by the header's absence.
    const auto response = send(router, "GET", "/nowhere", {{"Origin", origin}});
    EXPECT_EQ(response.headers.contains("Access-Control-Allow-Origin"), allowed) << origin;
  }
}

}  // namespace
