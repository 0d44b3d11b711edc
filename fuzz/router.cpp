// The router's path matching and dispatch (platform::web::Router::handle), fed any request.
//
// The input reads as a request: a first line "METHOD TARGET", header lines "Name: value", an
// empty line, the body. The routers hold the records API's thirteen patterns, each bound to an
// operation that notes which route ran with which ":id", behind the records API's CORS filter;
// one of them also requires a bearer token: a full one, or a read-only one.
//
// Checks: handle() never throws nor crashes; a preflight ends in the filter with 200; otherwise
// the route that ran, and its ":id", are the ones a plain reading of the patterns gives (query
// and fragment dropped, slashes at the ends ignored, segments split at "/" and then
// percent-decoded, a literal segment preferred to a parameter at the first place two patterns
// differ, the earlier registration among equals), 404 when none matches, 401 before any route
// when the token is required and not given, and 403 before any route when a read-only token
// comes with a method other than GET, HEAD and OPTIONS.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/web.hpp"
#include "support/check.hpp"

namespace {

namespace web = platform::web;

struct RouteSpec {
  const char* method;
  const char* pattern;
};

// The records API's table, in its registration order.
constexpr RouteSpec kRoutes[] = {
    {"PUT", "/konsumen/:id"},
    {"POST", "/konsumen/"},
    {"GET", "/konsumen/"},
    {"GET", "/konsumen/:id"},
    {"PUT", "/transaksidetails/:id"},
    {"POST", "/transaksidetails/"},
    {"GET", "/transaksidetails/"},
    {"GET", "/transaksidetails/:id"},
    {"PUT", "/transaksi/:id"},
    {"POST", "/transaksi/"},
    {"GET", "/transaksi/"},
    {"GET", "/transaksi/:id"},
    {"GET", "/transaksi/konsumen/:id"},
};
constexpr int kRouteCount = static_cast<int>(std::size(kRoutes));

constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kReadToken = "fuzz-read";

// What the last operation saw. handle() runs operations on the calling thread.
struct Ran {
  int route = -1;
  std::string id;
};
Ran ran;

template <int N>
struct Operation : web::Controller {
  boost::asio::awaitable<void> run() {
    ran = Ran{N, param(":id")};
    data().put("json", "ok");
    serve_json();
    co_return;
  }
};

template <int... N>
void add_routes(web::Router& router, std::integer_sequence<int, N...>) {
  (router.add(kRoutes[N].method, kRoutes[N].pattern, &Operation<N>::run), ...);
}

web::Router make_router(std::vector<std::string> api_tokens, std::vector<std::string> read_tokens) {
  web::Router router({.run_mode = "prod", .api_tokens = std::move(api_tokens), .read_tokens = std::move(read_tokens)});
  add_routes(router, std::make_integer_sequence<int, kRouteCount>{});
  web::CorsOptions cors;
  cors.allow_credentials = true;
  cors.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  cors.allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
  cors.expose_headers = {"Content-Length", "Access-Control-Allow-Origin"};
  router.insert_filter("*", web::FilterStage::before_router, web::cors_filter(cors));
  return router;
}

// ---- A plain reading of the patterns.

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string_view trim(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      out += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

std::vector<std::string> path_of(std::string_view target) {
  std::vector<std::string> segments = split(trim(target.substr(0, target.find_first_of("?#")), "/"));
  for (std::string& segment : segments) segment = decode(segment);
  return segments;
}

// The route a request should reach, with its ":id"; route -1 when none.
Ran expected_route(std::string_view method, const std::vector<std::string>& path) {
  Ran best;
  std::vector<std::string> best_pattern;
  for (int i = 0; i < kRouteCount; ++i) {
    if (method != kRoutes[i].method) continue;
    const std::vector<std::string> pattern = split(trim(kRoutes[i].pattern, "/ "));
    if (pattern.size() != path.size()) continue;
    std::string id;
    bool matches = true;
    for (size_t s = 0; s < path.size() && matches; ++s) {
      if (pattern[s].starts_with(':')) {
        if (id.empty() && pattern[s] == ":id") id = path[s];
      } else {
        matches = pattern[s] == path[s];
      }
    }
    if (!matches) continue;
    bool better = best.route < 0;
    for (size_t s = 0; !better && s < path.size(); ++s) {
      const bool literal = !pattern[s].starts_with(':');
      const bool best_literal = !best_pattern[s].starts_with(':');
      if (literal != best_literal) {
        better = literal;
        break;
      }
    }
    if (better) {
      best = Ran{i, id};
      best_pattern = pattern;
    }
  }
  return best;
}

// ---- The input as a request.

web::Request request_of(std::string_view input) {
  web::Request request;
  auto next_line = [&input] {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const std::string_view first = next_line();
  const size_t blank = first.find(' ');
  request.method = std::string(first.substr(0, blank));
  request.target = blank == std::string_view::npos ? "" : std::string(first.substr(blank + 1));
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.add(line.substr(0, colon), trim(line.substr(colon + 1), " \t"));
  }
  request.body = std::string(input);
  return request;
}

// The bearer token the request carries; empty when it carries none.
std::string token_of(const web::Request& request) {
  const std::string given = request.headers.get("Authorization");
  if (given.size() < 7) return "";
  std::string scheme = given.substr(0, 7);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "bearer " ? given.substr(7) : "";
}

// The router's coroutine run to its end on an event loop of its own, on this thread.
web::Response handle_now(const web::Router& router, const web::Request& request) {
  boost::asio::io_context io;
  std::optional<web::Response> response;
  boost::asio::co_spawn(io, router.handle(request), [&](std::exception_ptr failed, web::Response answered) {
    if (failed) std::rethrow_exception(failed);
    response = std::move(answered);
  });
  io.run();
  return std::move(*response);
}

void check(const web::Router& router, const web::Request& request, bool token_required) {
  ran = Ran{};
  const web::Response response = handle_now(router, request);
  const std::string where = request.method + " " + request.target + (token_required ? " (token required)" : "");

  const bool preflight =
      request.method == "OPTIONS" && (!request.headers.get("Access-Control-Request-Method").empty() ||
                                      !request.headers.get("Access-Control-Request-Headers").empty());
  if (preflight) {
    FUZZ_CHECK(response.status() == 200 && response.body.empty() && ran.route < 0, where + ": preflight");
    return;
  }
  const std::string token = token_of(request);
  if (token_required && token != kToken && token != kReadToken) {
    FUZZ_CHECK(response.status() == 401 && ran.route < 0,
               where + ": no token, status " + std::to_string(response.status()));
    return;
  }
  const bool reads = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
  if (token_required && token == kReadToken && !reads) {
    FUZZ_CHECK(response.status() == 403 && ran.route < 0,
               where + ": a read-only token writes, status " + std::to_string(response.status()));
    return;
  }
  const Ran expected = expected_route(request.method, path_of(request.target));
  FUZZ_CHECK(ran.route == expected.route,
             where + ": route " + std::to_string(ran.route) + " ran, expected " + std::to_string(expected.route));
  FUZZ_CHECK(ran.id == expected.id, where + ": :id \"" + ran.id + "\", expected \"" + expected.id + "\"");
  FUZZ_CHECK(response.status() == (expected.route < 0 ? 404 : 200),
             where + ": status " + std::to_string(response.status()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const web::Router open = make_router({}, {});
  static const web::Router guarded = make_router({"other-token", std::string(kToken)}, {std::string(kReadToken)});
  const web::Request request = request_of(fuzz_support::as_text(data, size));
  check(open, request, false);
  check(guarded, request, true);
  return 0;
}
