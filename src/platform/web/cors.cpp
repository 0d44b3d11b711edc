/*
 * Adds the CORS reply headers to a response, based on the request's Origin and preflight headers.
 * The factory at the end compiles the origin patterns and joins the configured lists once, then
 * returns a filter that holds them for its lifetime. For each request the filter picks the
 * preflight or the plain path. Both paths test the origin first and add no header when it is
 * refused.
 */
#include <re2/re2.h>

#include <memory>

#include "platform/core/ascii.hpp"
#include "platform/web/web.hpp"

namespace platform::web {
namespace {

// An empty list gives an empty string, which the callers treat as "leave the header out".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += ',';
    joined += part;
  }
  return joined;
}

// A whole-origin pattern: every character literal except "*" (any run) and "?" (one character).
std::unique_ptr<RE2> origin_pattern(const std::string& origin) {
  std::string expression;
  for (const char c : origin) {
    if (c == '*') {
      expression += ".*";
    } else if (c == '?') {
      expression += '.';
    } else {
      expression += RE2::QuoteMeta(std::string(1, c));
    }
  }
  return std::make_unique<RE2>(expression);
}

struct Cors {
  CorsOptions options;
  std::vector<std::shared_ptr<RE2>> origins;
  std::string methods;
  std::string headers;
  std::string exposed;

  // FullMatch ties the pattern to both ends, so an origin that merely contains an allowed one is
  // refused. With no patterns and allow_all_origins unset, nothing is allowed.
  bool origin_allowed(const std::string& origin) const {
    if (options.allow_all_origins) return true;
    for (const auto& pattern : origins) {
      if (RE2::FullMatch(origin, *pattern)) return true;
    }
    return false;
  }

  void set_common(Headers& reply, const std::string& origin) const {
    // The header holds one origin or "*", never a pattern, so a matched origin is echoed back.
    reply.set("Access-Control-Allow-Origin", options.allow_all_origins ? "*" : origin);
    if (options.allow_credentials) reply.set("Access-Control-Allow-Credentials", "true");
    if (!exposed.empty()) reply.set("Access-Control-Expose-Headers", exposed);
    if (options.max_age.count() > 0) {
      reply.set("Access-Control-Max-Age", std::to_string(options.max_age.count()));
    }
  }

  void plain(Context& context, const std::string& origin) const {
    if (!origin_allowed(origin)) return;
    Headers& reply = context.response.headers;
    set_common(reply, origin);
    if (!methods.empty()) reply.set("Access-Control-Allow-Methods", methods);
    if (!headers.empty()) reply.set("Access-Control-Allow-Headers", headers);
  }

  // A refused origin still gets status 200; the client learns of the refusal from the absent
  // headers.
  void preflight(Context& context, const std::string& origin, const std::string& method,
                 std::string_view requested_headers) const {
    if (origin_allowed(origin)) {
      Headers& reply = context.response.headers;
      // The comparison is case-sensitive, and a match announces the whole configured list, not
      // just the requested method.
      for (const auto& allowed : options.allow_methods) {
        if (allowed == method) {
          reply.set("Access-Control-Allow-Methods", methods);
          break;
        }
      }
      // Kept in the client's letter case and order, without the blanks around them.
      std::vector<std::string> kept;
      std::size_t start = 0;
      // For "X-A, X-B" (size 8) the comma at 3 moves start to 4; the second pass finds none, takes
      // 8 as the end and leaves start at 9, which stops the loop.
      while (start <= requested_headers.size()) {
        auto comma = requested_headers.find(',', start);
        if (comma == std::string_view::npos) comma = requested_headers.size();
        const std::string_view part = ascii::trim(requested_headers.substr(start, comma - start), ascii::kBlanks);
        for (const auto& allowed : options.allow_headers) {
          if (ascii::equal_ignoring_case(part, allowed)) {
            kept.emplace_back(part);
            break;
          }
        }
        start = comma + 1;
      }
      if (!kept.empty()) reply.set("Access-Control-Allow-Headers", join(kept));
      set_common(reply, origin);
    }
    context.response.set_status(200);
  }
};

}  // namespace

Filter cors_filter(const CorsOptions& options) {
  auto cors = std::make_shared<Cors>();
  cors->options = options;
  for (const auto& origin : options.allow_origins) cors->origins.push_back(origin_pattern(origin));
  cors->methods = join(options.allow_methods);
  cors->headers = join(options.allow_headers);
  cors->exposed = join(options.expose_headers);
  return [cors](Context& context) {
    const Headers& request = context.request.headers;
    const std::string origin = request.get("Origin");
    const std::string method = request.get("Access-Control-Request-Method");
    const std::string requested_headers = request.get("Access-Control-Request-Headers");
    // An OPTIONS request with neither preflight header is handled as an ordinary request.
    if (context.request.method == "OPTIONS" && (!method.empty() || !requested_headers.empty())) {
      cors->preflight(context, origin, method, requested_headers);
    } else {
      cors->plain(context, origin);
    }
  };
}

}  // namespace platform::web
