// The router and the controller base, without sockets: dispatch, path parameters, the reply
// rules of the JSON output, the default answer, the 404 answer, the bearer-token gate with its
// token lists and read-only tokens, and the admission of a request on its head.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "platform/web/web.hpp"
#include "web/run_now.hpp"

namespace {

namespace net = boost::asio;

using platform::web::Controller;
using platform::web::Request;
using platform::web::Response;
using platform::web::Router;
using platform::web::RouterOptions;

// Router::complete as a task that run_now waits for.
net::awaitable<bool> completed(const Router& router, const Request& request, Router::Admission& admission) {
  // The request and the admission are held by reference across the wait, so both must outlive the
  // task. The tests pass local variables and run the task to its end in the same statement. The
  // answer is read from the admission, not from the returned constant.
  co_await router.complete(request, admission);
  co_return true;
}

struct Row {
  int64_t Id = 0;
  std::string Name;
  // A default Time is written as 0001-01-01T00:00:00Z, which the list tests expect.
  platform::Time Stamp;
};
// Names the members for reflection, with an empty list of base classes. The JSON shows these names
// in this order. The macro has to stay in the namespace of Row, where Boost.Describe finds it by
// argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(Row, (), (Id, Name, Stamp))

// Replies with what the route saw, or with a value chosen by the path.
class Probe : public Controller {
 public:
  net::awaitable<void> Nothing() {
    // Nothing is stored under "json" here, and the reply is then the JSON text null.
    serve_json();
    co_return;
  }
  net::awaitable<void> Text() {
    data().put("json", "a<b & \"c\"");
    serve_json();
    co_return;
  }
  net::awaitable<void> Rows() {
    data().put("json", std::vector<Row>{{1, "one", {}}, {2, "two", {}}});
    serve_json();
    co_return;
  }
  net::awaitable<void> Echo() {
    // Puts the captured text, its integer reading and the raw body into one string, so a single
    // comparison covers all three. A capture that is not a number reads as 0.
    data().put("json", "param=" + param(":id") + " int=" + std::to_string(param_int(":id")) + " body=" + body());
    serve_json();
    co_return;
  }
  net::awaitable<void> Unwritable() {
    platform::Time far;
    far.unix_seconds = 253402300800;  // 10000-01-01
    data().put("json", std::vector<Row>{{1, "x", far}});
    set_status(200);
    serve_json();
    co_return;
  }
  net::awaitable<void> Created() {
    set_status(201);
    set_status(500);  // the first status committed wins
    data().put("json", "made");
    serve_json();
    co_return;
  }
  // Each request must get a fresh instance: a counter kept on the instance stays at one.
  net::awaitable<void> Count() {
    ++calls_;
    data().put("json", static_cast<int64_t>(calls_));
    serve_json();
    co_return;
  }

  // Waits on the executor it runs on before it answers, and fails after a wait.
  net::awaitable<void> Later() {
    co_await pause();
    data().put("json", "later");
    serve_json();
  }
  net::awaitable<void> Throws() {
    co_await pause();
    // Thrown after the wait, so the exception leaves a resumed coroutine instead of the first
    // stretch of the call.
    throw std::runtime_error("the handler broke");
  }

 private:
  static net::awaitable<void> pause() {
    // The timer uses the coroutine's own executor, so the wait completes wherever the request is
    // being run. The 10 ms make the operation really suspend, and the timer lives in the
    // coroutine's frame until the wait is over.
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(net::use_awaitable);
  }
  int calls_ = 0;
};

Router probe_router(RouterOptions options = {}) {
  Router router(std::move(options));
  router.add("GET", "/nothing/", &Probe::Nothing);
  router.add("GET", "/text", &Probe::Text);
  router.add("GET", "/rows/", &Probe::Rows);
  router.add("GET", "/echo/:id", &Probe::Echo);
  router.add("POST", "/echo/:id", &Probe::Echo);
  router.add("GET", "/unwritable", &Probe::Unwritable);
  router.add("POST", "/created", &Probe::Created);
  router.add("GET", "/count", &Probe::Count);
  // A route without an operation. The null pointer gives the compiler no class to deduce, so Probe
  // is named explicitly.
  router.add<Probe>("DELETE", "/rows/", nullptr);
  // This route and the next share their first segment but differ in length, two segments against
  // three, which the segment count test relies on.
  router.add("GET", "/transaksi/:id", &Probe::Echo);
  router.add("GET", "/transaksi/konsumen/:id", &Probe::Nothing);
  router.add("GET", "/later", &Probe::Later);
  router.add("GET", "/throws", &Probe::Throws);
  return router;
}

// The target comes before the method, and the request carries no header fields, so a router with
// tokens sees it as a caller without one.
Response get(const Router& router, std::string target, std::string method = "GET", std::string body = "") {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return web_testing::handle_now(router, request);
}

TEST(Reply, NothingStoredIsNullWithItsLength) {
  const Response response = get(probe_router(), "/nothing/");
  EXPECT_EQ(response.status(), 200);
  // The operation set no status, so the response does not count as started and 200 is simply the
  // default.
  EXPECT_FALSE(response.started());
  EXPECT_EQ(response.body, "null");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.headers.get("Content-Length"), "4");
}

TEST(Reply, TextIsAnEscapedJsonStringInEveryRunMode) {
  for (const char* mode : {"prod", "dev"}) {
    const Response response = get(probe_router({.run_mode = mode}), "/text");
    // The characters < and & come out as six-character escapes. The 9 characters of the text
    // therefore make a body of 23, and Content-Length has to count the escaped form.
    EXPECT_EQ(response.body, R"("a\u003cb \u0026 \"c\"")") << mode;
    EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(response.body.size()));
  }
}

TEST(Reply, ListsAreCompactInProdAndIndentedOtherwise) {
  const Response compact = get(probe_router({.run_mode = "prod"}), "/rows/");
  // The prod form has no blanks and no line break at the end. The dev form below indents by two
  // spaces, also without a final line break.
  EXPECT_EQ(compact.body, R"([{"Id":1,"Name":"one","Stamp":"0001-01-01T00:00:00Z"},)"
                          R"({"Id":2,"Name":"two","Stamp":"0001-01-01T00:00:00Z"}])");
  const Response indented = get(probe_router({.run_mode = "dev"}), "/rows/");
  EXPECT_EQ(indented.body,
            "[\n  {\n    \"Id\": 1,\n    \"Name\": \"one\",\n    \"Stamp\": \"0001-01-01T00:00:00Z\"\n"
            "  },\n  {\n    \"Id\": 2,\n    \"Name\": \"two\",\n    \"Stamp\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n]");
  EXPECT_EQ(indented.headers.get("Content-Length"), std::to_string(indented.body.size()));
}

TEST(Reply, UnencodableValueAnswers500WithTheEncoderText) {
  const Response response = get(probe_router(), "/unwritable");
  // The handler committed 200 first; the failed write still answers 500.
  EXPECT_EQ(response.status(), 500);
  // The error text goes out as plain text, so the JSON content type must not remain on the reply.
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(response.body.find("year outside of range [0,9999]"), std::string::npos) << response.body;
  EXPECT_TRUE(response.body.ends_with("\n"));
  EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(response.body.size()));
}

TEST(Reply, FirstStatusCommittedWins) {
  const Response response = get(probe_router(), "/created", "POST");
  // The later 500 from the handler is ignored. Only a failed write, as in the test before,
  // replaces a status already set.
  EXPECT_EQ(response.status(), 201);
  EXPECT_EQ(response.body, R"("made")");
}

TEST(Reply, MethodWithoutOperationGetsTheDefaultAnswer) {
  const Response response = get(probe_router(), "/rows/", "DELETE");
  // The path and method do match a route here, so the answer is 405. A method with no route at
  // all, such as PUT on the same path, gets 404.
  EXPECT_EQ(response.status(), 405);
  EXPECT_EQ(response.body, "Method Not Allowed\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Reply, EveryRequestGetsAFreshHandler) {
  // Both requests go through one router, since a separate router for each would answer 1 even if
  // it kept its handler.
  const Router router = probe_router();
  EXPECT_EQ(get(router, "/count").body, "1");
  EXPECT_EQ(get(router, "/count").body, "1");
}

TEST(Reply, OperationsThatWaitAnswerWhenTheyAreDone) {
  Router router = probe_router();
  router.insert_filter("*", platform::web::FilterStage::before_router,
                       [](platform::web::Context& context) { context.response.headers.set("X-Seen", "yes"); });
  EXPECT_EQ(get(router, "/later").body, R"("later")");
  const Response failed = get(router, "/throws");
  EXPECT_EQ(failed.status(), 500);
  // The exception is turned into an answer, and its own text does not reach the caller.
  EXPECT_EQ(failed.body, "Internal Server Error\n");
  EXPECT_EQ(failed.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.headers.get("X-Seen"), "yes");  // what the filters set stays
}

TEST(Routing, UnmatchedMethodOrPathIs404PlainText) {
  const Router router = probe_router();
  // Methods and literal segments are matched with letter case, so "get" and "/ROWS/" fail.
  // "/echo/1/2" has one segment too many for "/echo/:id" and "/echo" one too few. OPTIONS gets no
  // automatic answer on a known path.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/nowhere"},
                                                                                       {"PUT", "/rows/"},
                                                                                       {"get", "/rows/"},
                                                                                       {"GET", "/ROWS/"},
                                                                                       {"GET", "/echo/1/2"},
                                                                                       {"GET", "/echo"},
                                                                                       {"OPTIONS", "/rows/"}}) {
    const Response response = get(router, target, method);
    EXPECT_EQ(response.status(), 404) << method << " " << target;
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A parameter takes exactly one segment, so a path only meets routes of its own length. The
// literal konsumen therefore does not win over the parameter in a path of two segments.
TEST(Routing, SegmentCountDecidesBetweenIdAndLiteralRoutes) {
  const Router router = probe_router();
  // Three segments: only the consumer route has three.
  EXPECT_EQ(get(router, "/transaksi/konsumen/7").body, "null");
  // Two segments: ":id" captures the text konsumen.
  EXPECT_EQ(get(router, "/transaksi/konsumen").body, R"("param=konsumen int=0 body=")");
}

TEST(Routing, PathFormsAndCaptures) {
  const Router router = probe_router();
  struct Case {
    std::string target;
    std::string body;
  };
  // A final slash makes no difference in the route or in the request, and the query is cut off
  // before matching. Escapes are decoded after the path is split: a%2Fb stays one segment and is
  // captured as a/b, where decoding first would give three segments and a 404.
  for (const Case& c : std::vector<Case>{
           {"/echo/7", R"("param=7 int=7 body=")"},
           {"/echo/7/", R"("param=7 int=7 body=")"},
           {"/echo/007?x=1", R"("param=007 int=7 body=")"},
           {"/echo/%2B5", R"("param=+5 int=5 body=")"},
           {"/echo/a%2Fb", R"("param=a/b int=0 body=")"},
           {"/rows", R"([{"Id":1,"Name":"one","Stamp":"0001-01-01T00:00:00Z"},)"
                     R"({"Id":2,"Name":"two","Stamp":"0001-01-01T00:00:00Z"}])"},
       }) {
    EXPECT_EQ(get(router, c.target).body, c.body) << c.target;
  }
  // The body reaches the operation unparsed, so text that is not valid JSON is no error.
  EXPECT_EQ(get(router, "/echo/x", "POST", "raw {bytes").body, R"("param=x int=0 body=raw {bytes")");
}

TEST(Routing, LiteralSegmentBeatsParameterWhateverTheOrder) {
  Router router;
  // The parameter route is added first, so a router that took the first match would answer /a/b
  // with Echo.
  router.add("GET", "/a/:id", &Probe::Echo);
  router.add("GET", "/a/b", &Probe::Nothing);
  EXPECT_EQ(get(router, "/a/b").body, "null");
  EXPECT_EQ(get(router, "/a/c").body, R"("param=c int=0 body=")");
}

TEST(Routing, AnyPathRouteYieldsToEveryOtherMatch) {
  Router router;
  // Added first for the same reason: the catch-all must lose to the later routes and still take
  // paths of any depth, the root included.
  router.add("GET", "*", &Probe::Text);
  router.add("GET", "/a/:id", &Probe::Echo);
  router.add("GET", "/a/b", &Probe::Nothing);
  EXPECT_EQ(get(router, "/a/b").body, "null");
  EXPECT_EQ(get(router, "/a/c").body, R"("param=c int=0 body=")");
  EXPECT_EQ(get(router, "/elsewhere/x/y").body, R"("a\u003cb \u0026 \"c\"")");
  EXPECT_EQ(get(router, "/").body, R"("a\u003cb \u0026 \"c\"")");
}

TEST(RouteId, SignedDecimalElseZeroClampedToBounds) {
  using platform::web::read_decimal_or_zero;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  // The whole text must be an optional sign followed by digits, otherwise the result is 0. Values
  // beyond 64 bits stop at the nearest bound: 9223372036854775808 is one above the maximum and
  // gives the maximum. The last row has too many digits and then a letter, and gives 0, so an
  // overflow must not settle the result before the rest is read.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"7", 7},
      {"007", 7},
      {"+12", 12},
      {"-12", -12},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"12a", 0},
      {" 12", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"9223372036854775807", max},
      {"9223372036854775808", max},
      {"99999999999999999999999", max},
      {"-9223372036854775808", min},
      {"-9223372036854775809", min},
      {"-99999999999999999999999", min},
      {"99999999999999999999999x", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_decimal_or_zero(text), value) << text;
}

TEST(Filters, RunBeforeRoutingAndAStartedResponseEndsTheRequest) {
  Router router;
  router.add("GET", "/text", &Probe::Text);
  router.insert_filter("*", platform::web::FilterStage::before_router, [](platform::web::Context& context) {
    context.response.headers.set("X-Seen", "yes");
    if (context.request.headers.get("X-Stop") == "1") {
      // Setting a status starts the response, and a started response ends the request before
      // routing.
      context.response.set_status(299);
    }
  });
  // A filter's path is matched on its own and needs no route: none is registered for /other/1, yet
  // the filter answers it with 298.
  router.insert_filter("/other/:id", platform::web::FilterStage::before_router,
                       [](platform::web::Context& context) { context.response.set_status(298); });
  const Response passed = get(router, "/text");
  EXPECT_EQ(passed.headers.get("X-Seen"), "yes");
  EXPECT_EQ(passed.body, R"("a\u003cb \u0026 \"c\"")");
  EXPECT_EQ(get(router, "/nowhere").headers.get("X-Seen"), "yes");
  EXPECT_EQ(get(router, "/other/1").status(), 298);

  Request stop;
  stop.method = "GET";
  stop.target = "/text";
  // Spelled in lower case while the filter asks for X-Stop, so the lookup has to ignore case.
  stop.headers.set("x-stop", "1");
  const Response stopped = web_testing::handle_now(router, stop);
  EXPECT_EQ(stopped.status(), 299);
  // Text would have filled the body, so an empty one shows that the route did not run.
  EXPECT_EQ(stopped.body, "");
}

TEST(Headers, SetReplacesEveryFieldOfTheNameWhateverItsCase) {
  platform::web::Headers headers;
  headers.add("Vary", "a");
  headers.add("X-One", "1");
  headers.add("vary", "b");
  // The fields before are Vary: a, X-One: 1, vary: b. Afterwards they are VARY: c, X-One: 1, so
  // the new field takes the place of the first match with its own spelling, and the other match is
  // removed.
  headers.set("VARY", "c");
  ASSERT_EQ(headers.fields().size(), 2u);
  EXPECT_EQ(headers.fields()[0].first, "VARY");
  EXPECT_EQ(headers.fields()[0].second, "c");
  EXPECT_EQ(headers.get("x-one"), "1");
  EXPECT_EQ(headers.get("missing"), "");
}

TEST(Token, RequiredOnEveryRequestWhenConfigured) {
  // Two full tokens and one read-only token. The order in each list matters, because the caller's
  // name is built from the list and the position counted from one: next-token is api:2 and reader
  // is read:1.
  const Router router =
      probe_router({.run_mode = "prod", .api_tokens = {"s3cret-token", "next-token"}, .read_tokens = {"reader"}});
  struct Case {
    std::string method;
    std::string target;
    std::string authorization;
    int status;
    std::string caller;
  };
  // The word Bearer may be in any case, but the token must match exactly: a shorter, longer or
  // differently cased one gets 401, and so do two tokens joined by a comma. A read-only token
  // passes for GET, even to the 404 of an unknown path, and gets 403 for POST and DELETE.
  for (const Case& c : std::vector<Case>{{"GET", "/text", "", 401, "-"},
                                         {"GET", "/text", "Bearer s3cret-token", 200, "api:1"},
                                         {"GET", "/text", "bearer s3cret-token", 200, "api:1"},
                                         {"GET", "/text", "Bearer next-token", 200, "api:2"},
                                         {"POST", "/echo/1", "Bearer next-token", 200, "api:2"},
                                         {"GET", "/text", "Bearer s3cret-toke", 401, "-"},
                                         {"GET", "/text", "Bearer s3cret-token2", 401, "-"},
                                         {"GET", "/text", "Bearer S3cret-token", 401, "-"},
                                         {"GET", "/text", "Bearer s3cret-token,next-token", 401, "-"},
                                         {"GET", "/text", "Basic s3cret-token", 401, "-"},
                                         {"GET", "/text", "s3cret-token", 401, "-"},
                                         {"GET", "/text", "Bearer reader", 200, "read:1"},
                                         {"GET", "/nowhere", "Bearer reader", 404, "read:1"},
                                         {"POST", "/echo/1", "Bearer reader", 403, "read:1"},
                                         {"DELETE", "/rows/", "Bearer reader", 403, "read:1"},
                                         {"POST", "/echo/1", "Bearer readers", 401, "-"}}) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    // An empty entry means that the field is left out, not that it is sent empty.
    if (!c.authorization.empty()) request.headers.set("Authorization", c.authorization);
    const std::string where = c.method + " " + c.target + " " + c.authorization;
    // The caller is known once the head is admitted, even when the request is then refused with
    // 403. This admission is dropped, and handle_now takes the same request from the start.
    EXPECT_EQ(router.admit(request).caller(), c.caller) << where;
    const Response response = web_testing::handle_now(router, request);
    EXPECT_EQ(response.status(), c.status) << where;
    if (c.status == 401) {
      EXPECT_EQ(response.body, R"("Unauthorized")");
      EXPECT_EQ(response.headers.get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.status == 403) {
      EXPECT_EQ(response.body, R"("Forbidden")");
      // A 403 means that the token was recognised but does not cover the method, and the challenge
      // says so, unlike the bare Bearer of a 401.
      EXPECT_EQ(response.headers.get("WWW-Authenticate"), R"(Bearer error="insufficient_scope")");
    }
  }
  // Unrouted paths are refused before routing too.
  EXPECT_EQ(get(router, "/nowhere").status(), 401);
  // A read-only list alone guards the API as well.
  EXPECT_EQ(get(probe_router({.run_mode = "prod", .read_tokens = {"reader"}}), "/text").status(), 401);
}

// The router settles a request on its head: a request it answers there needs no body, and one it
// routes runs with the body that came after.
TEST(Admission, AnswersFromTheHeadOrRunsTheRouteWithTheBody) {
  const Router router = probe_router();
  Request head;
  head.method = "POST";
  head.target = "/echo/42";
  Router::Admission routed = router.admit(head);
  // Not answered means that a route was found but has not run yet, so the caller still has to read
  // the body and call complete().
  EXPECT_FALSE(routed.answered());
  // The route is the registered pattern, not the requested path, so /echo/42 and /echo/7 give the
  // same text.
  EXPECT_EQ(routed.route(), "/echo/:id");
  Request whole = head;
  // The body is put on a copy made after admit(), so the operation can only have got it from the
  // request handed to complete().
  whole.body = "the body";
  web_testing::run_now(completed(router, whole, routed));
  EXPECT_EQ(routed.response().body, R"("param=42 int=42 body=the body")");

  head.target = "/nowhere";
  Router::Admission unrouted = router.admit(head);
  EXPECT_TRUE(unrouted.answered());
  EXPECT_EQ(unrouted.route(), "");
  // Completing a request that was already answered is allowed and leaves its 404 in place.
  web_testing::run_now(completed(router, head, unrouted));
  EXPECT_EQ(unrouted.response().status(), 404);
}

// One admission serves a connection's requests in turn: nothing of one request's answer is left
// in the next.
TEST(Admission, ServesTheNextRequestAfresh) {
  const Router router = probe_router();
  // The two-argument admit() refills this one object for each of the three requests, so it has to
  // reset the answer, the route and the answered state.
  Router::Admission admission;
  Request echo;
  echo.method = "POST";
  echo.target = "/echo/42";
  echo.body = "first";
  router.admit(echo, admission);
  web_testing::run_now(completed(router, echo, admission));
  // Stops the test on failure, because the checks that follow mean little unless a first answer
  // was there to be left over.
  ASSERT_EQ(admission.response().status(), 200);

  Request missing;
  missing.method = "GET";
  missing.target = "/nowhere";
  router.admit(missing, admission);
  EXPECT_TRUE(admission.answered());
  EXPECT_EQ(admission.route(), "");
  EXPECT_EQ(admission.response().status(), 404);
  EXPECT_EQ(admission.response().body, "404 page not found\n");
  // A field kept from the first answer would raise this count.
  EXPECT_EQ(admission.response().headers.fields().size(), 2u);

  echo.target = "/echo/7";
  echo.body = "second";
  router.admit(echo, admission);
  // The request before was answered on its head, so this shows that the answered state goes back
  // to false for a routed one.
  EXPECT_FALSE(admission.answered());
  web_testing::run_now(completed(router, echo, admission));
  // Both the capture and the body come from the third request. A leftover would show as 42 or as
  // "first".
  EXPECT_EQ(admission.response().body, R"("param=7 int=7 body=second")");
}

// With both token lists empty the gate is off, and a request without Authorization reaches its
// route.
TEST(Token, OpenWhenNotConfigured) { EXPECT_EQ(get(probe_router(), "/text").status(), 200); }

}  // namespace
