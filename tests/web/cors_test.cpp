// The CORS filter on a router, without sockets: plain requests, preflights, header filtering and
// origin patterns.
#include <gtest/gtest.h>

#include <map>

#include "platform/web/web.hpp"
#include "web/run_now.hpp"

namespace {

namespace net = boost::asio;

using platform::web::Controller;
using platform::web::CorsOptions;
using platform::web::Request;
using platform::web::Response;
using platform::web::Router;

// Sends hand-built requests through a router that carries the CORS filter and checks the status,
// body and header fields that come back. A test builds a Router, passes it to send() and reads the
// Response it returns. records_api_options() is the policy the tests share, and one test swaps its
// origin list. Hello is the routed controller, so its JSON text in a body shows that a request got
// past the filter. A preflight, an OPTIONS request that carries an Access-Control-Request- field,
// is answered by the filter before it reaches a route.
class Hello : public Controller {
 public:
  net::awaitable<void> Say() {
    data().put("json", "hello");
    serve_json();
    co_return;
  }
};

CorsOptions records_api_options() {
  CorsOptions options;
  // The wildcard goes in as a pattern, not through allow_all_origins, and the tests then expect
  // the caller's own origin back. Browsers reject a literal * as the allowed origin when
  // credentials are in play, so the echo matters while allow_credentials is on.
  options.allow_all_origins = false;
  options.allow_origins = {"*"};
  options.allow_credentials = true;
  options.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  options.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  options.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  return options;
}

Router cors_router(const CorsOptions& options = records_api_options()) {
  Router router;
  router.add("GET", "/hello/", &Hello::Say);
  // The filter covers every path and runs before a route is looked up. That is why 404 answers
  // carry the CORS fields and why a preflight needs no OPTIONS route.
  router.insert_filter("*", platform::web::FilterStage::before_router, platform::web::cors_filter(options));
  return router;
}

Response send(const Router& router, const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers) {
  Request request;
  request.method = method;
  request.target = target;
  // The map holds one value per name and yields names in sorted order, so a request with a
  // repeated field cannot be built through this helper.
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return web_testing::handle_now(router, request);
}

constexpr const char* kOrigin = "Access-Control-Allow-Origin";
constexpr const char* kCredentials = "Access-Control-Allow-Credentials";
constexpr const char* kMethods = "Access-Control-Allow-Methods";
constexpr const char* kHeaders = "Access-Control-Allow-Headers";
constexpr const char* kExpose = "Access-Control-Expose-Headers";

TEST(CorsPlain, EchoesTheOriginAndSetsTheLists) {
  const Response response = send(cors_router(), "GET", "/hello/", {{"Origin", "https://a.example"}});
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, R"("hello")");
  EXPECT_EQ(response.headers.get(kOrigin), "https://a.example");
  EXPECT_EQ(response.headers.get(kCredentials), "true");
  EXPECT_EQ(response.headers.get(kMethods), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(response.headers.get(kHeaders), "Origin,Authorization,Access-Control-Allow-Origin");
  EXPECT_EQ(response.headers.get(kExpose), "Content-Length,Access-Control-Allow-Origin");
  // The options set no max age, and the field is then left out.
  EXPECT_FALSE(response.headers.contains("Access-Control-Max-Age"));
}

TEST(CorsPlain, WithoutOriginTheAllowOriginIsEmptyButPresent) {
  const Response response = send(cors_router(), "GET", "/hello/", {});
  // get() returns an empty string for a missing field as well, so only contains() can tell an
  // empty field from an absent one.
  ASSERT_TRUE(response.headers.contains(kOrigin));
  EXPECT_EQ(response.headers.get(kOrigin), "");
  EXPECT_EQ(response.headers.get(kCredentials), "true");
}

TEST(CorsPlain, UnroutedPathStillCarriesTheHeaders) {
  const Response response = send(cors_router(), "GET", "/nowhere", {{"Origin", "http://x"}});
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(response.headers.get(kOrigin), "http://x");
}

// The OPTIONS method alone does not make a preflight. Without a requested method or requested
// headers the filter adds its usual fields and lets routing answer.
TEST(CorsPlain, OptionsWithoutRequestHeadersIsPlainAndGoesOnToRouting) {
  const Response response = send(cors_router(), "OPTIONS", "/hello/", {{"Origin", "http://x"}});
  EXPECT_EQ(response.status(), 404);  // no route maps OPTIONS
  EXPECT_EQ(response.headers.get(kOrigin), "http://x");
  EXPECT_EQ(response.headers.get(kMethods), "GET,POST,PUT,DELETE,OPTIONS");
}

TEST(CorsPreflight, RequestedMethodDecidesTheAllowMethodsHeader) {
  struct Case {
    std::string requested;
    bool allowed;
  };
  // The method is compared with letter case, so "get" is refused although "GET" is listed. PATCH
  // is refused because the options leave it out.
  for (const Case& c : std::vector<Case>{{"PATCH", false}, {"GET", true}, {"get", false}, {"PUT", true}}) {
    const Response response = send(cors_router(), "OPTIONS", "/hello/",
                                   {{"Origin", "http://x"}, {"Access-Control-Request-Method", c.requested}});
    // A refused method still answers 200. The refusal lies in the missing
    // Access-Control-Allow-Methods, which is what the browser looks at.
    EXPECT_EQ(response.status(), 200) << c.requested;
    EXPECT_TRUE(response.started());
    EXPECT_EQ(response.body, "") << c.requested;
    EXPECT_EQ(response.headers.get(kCredentials), "true");
    EXPECT_EQ(response.headers.get(kOrigin), "http://x");
    EXPECT_EQ(response.headers.get(kExpose), "Content-Length,Access-Control-Allow-Origin");
    EXPECT_EQ(response.headers.contains(kMethods), c.allowed) << c.requested;
    if (c.allowed) EXPECT_EQ(response.headers.get(kMethods), "GET,POST,PUT,DELETE,OPTIONS");
    // The allowed headers are sent only in answer to Access-Control-Request-Headers, which this
    // request lacks.
    EXPECT_FALSE(response.headers.contains(kHeaders)) << c.requested;
  }
}

TEST(CorsPreflight, RequestedHeadersAreFilteredKeepingCaseAndOrder) {
  struct Case {
    std::string requested;
    std::string allowed;  // empty: no header
  };
  // The list is split at commas, trimmed of blanks and tabs, and matched without regard to case.
  // In the first row content-type is dropped, and the other two are joined by a bare comma in the
  // caller's spelling and order. For ",," nothing is left, so the field is omitted.
  for (const Case& c : std::vector<Case>{
           {"content-type, AUTHORIZATION , origin", "AUTHORIZATION,origin"},
           {"Origin,Authorization", "Origin,Authorization"},
           {"x-custom", ""},
           {" access-control-allow-origin\t,\tauthorization ", "access-control-allow-origin,authorization"},
           {",,", ""}}) {
    const Response response =
        send(cors_router(), "OPTIONS", "/hello/", {{"Access-Control-Request-Headers", c.requested}});
    EXPECT_EQ(response.status(), 200) << c.requested;
    EXPECT_EQ(response.headers.contains(kHeaders), !c.allowed.empty()) << c.requested;
    EXPECT_EQ(response.headers.get(kHeaders), c.allowed) << c.requested;
    EXPECT_FALSE(response.headers.contains(kMethods)) << c.requested;
  }
}

TEST(CorsPreflight, EndsTheRequestEvenWithoutARoute) {
  const Response response = send(cors_router(), "OPTIONS", "/no/such/path", {{"Access-Control-Request-Method", "GET"}});
  // An OPTIONS request that went on to routing would get 404 here, so 200 shows that the filter
  // ended the request.
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, "");
}

TEST(CorsOrigins, PatternsUseStarAndQuestionMarkAndNothingElse) {
  CorsOptions options = records_api_options();
  options.allow_origins = {"https://*.example.com", "http://host?.test", "http://a.b+c"};
  const Router router = cors_router(options);
  struct Case {
    std::string origin;
    bool allowed;
  };
  // A star spans dots, so a.b.example.com passes, but the dot after it is required, so example.com
  // fails. A question mark stands for exactly one character: host12 has one too many, while é
  // passes although it takes two bytes in UTF-8.
  for (const Case& c : std::vector<Case>{{"https://app.example.com", true},
                                         {"https://a.b.example.com", true},
                                         {"https://example.com", false},
                                         {"https://appXexample.com", false},
                                         {"http://host1.test", true},
                                         {"http://host12.test", false},
                                         {"http://hosté.test", true},
                                         {"http://a.b+c", true},
                                         {"http://a.bbc", false},
                                         {"http://aXb+c", false},
                                         {"", false}}) {
    const Response plain = send(router, "GET", "/hello/", {{"Origin", c.origin}});
    EXPECT_EQ(plain.headers.contains(kOrigin), c.allowed) << c.origin;
    EXPECT_EQ(plain.headers.contains(kCredentials), c.allowed) << c.origin;
    // A refused origin does not stop a plain request. The route still runs, and only the CORS
    // fields are missing.
    EXPECT_EQ(plain.body, R"("hello")");
    const Response preflight =
        send(router, "OPTIONS", "/hello/", {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.status(), 200);
    // GET is a listed method, yet a refused origin withholds the method list too, so the origin
    // decides first.
    EXPECT_EQ(preflight.headers.contains(kMethods), c.allowed) << c.origin;
    EXPECT_EQ(preflight.headers.contains(kOrigin), c.allowed) << c.origin;
  }
}

TEST(CorsHeaders, AreSetNotAdded) {
  Router router;
  router.add("GET", "/hello/", &Hello::Say);
  // This filter goes in ahead of the CORS filter, so two stale fields are already on the response
  // when the CORS filter writes its own.
  router.insert_filter("*", platform::web::FilterStage::before_router, [](platform::web::Context& context) {
    context.response.headers.add(kOrigin, "stale");
    context.response.headers.add(kOrigin, "stale too");
  });
  router.insert_filter("*", platform::web::FilterStage::before_router,
                       platform::web::cors_filter(records_api_options()));
  const Response response = send(router, "GET", "/hello/", {{"Origin", "http://x"}});
  int count = 0;
  // Walks the raw fields because get() returns a single value and would hide a duplicate.
  for (const auto& [name, value] : response.headers.fields()) {
    if (name == kOrigin) {
      ++count;
      EXPECT_EQ(value, "http://x");
    }
  }
  EXPECT_EQ(count, 1);
}

TEST(CorsToken, RefusalCarriesCorsHeadersAndPreflightsNeedNoToken) {
  Router router({.run_mode = "prod", .api_tokens = {"t"}});
  router.add("GET", "/hello/", &Hello::Say);
  router.insert_filter("*", platform::web::FilterStage::before_router,
                       platform::web::cors_filter(records_api_options()));
  // No Authorization is sent. The 401 must still carry the origin field, or a browser would keep
  // the status from the calling script.
  const Response refused = send(router, "GET", "/hello/", {{"Origin", "http://x"}});
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.headers.get(kOrigin), "http://x");
  // Browsers send preflights without the Authorization field, so the filter has to answer before
  // the token is checked.
  const Response preflight =
      send(router, "OPTIONS", "/hello/", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status(), 200);
}

}  // namespace
