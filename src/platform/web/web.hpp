// The records API's web layer: a router that dispatches a request by method and path pattern to a
// fresh controller instance, the controller base the handlers derive from (data map, JSON output,
// status, path parameters, raw body), filters run before routing (the CORS filter among them), an
// optional bearer-token gate, and the HTTP/1.1 server that serves a router over TCP.
//
// Contract:
// - Router::handle never fails and never throws: every request gets a Response. A request that no
//   route matches gets 404 "404 page not found\n"; a value that cannot be encoded gets 500 with the
//   encoder's text; a missing or wrong bearer token (when one is configured) gets 401 "Unauthorized".
// - Routes and filters are added during start-up on one thread; afterwards the router is only read,
//   and handle() may be called from any number of threads at once.
// - Server::start / serve report a failure to listen as an error value; once listening, a bad client
//   gets an error status and its connection closed, never a crash. Server may be stopped from any
//   thread other than its own handler threads.
// - The validator lives in validator.hpp: it has nothing to do with HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/json.hpp"

namespace platform::web {

// Header fields in the order they were set. Names compare without regard to case; set() replaces
// every earlier field of the name, so each name carries exactly the value last given.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // The value of the first field of the name; empty when there is none.
  std::string get(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as the client sent it; methods compare with letter case
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;  // the complete raw body
};

class Response {
 public:
  // Commits the status unless one was committed already for this response: the first one wins.
  void set_status(int code);
  // The committed status, 200 when none was set.
  int status() const { return status_ == 0 ? 200 : status_; }
  // A response is started once a status was committed; a started response ends the filter chain.
  bool started() const { return status_ != 0; }

  Headers headers;
  std::string body;

 private:
  friend class Router;
  friend class Controller;
  // For answers that must carry their own status whatever was committed before (nothing has been
  // sent while a handler runs).
  void force_status(int code) { status_ = code; }
  int status_ = 0;
};

// The per-request data map. A value is kept with the means to encode it, so any type that
// platform::json::write accepts may be stored: a text, a record, a list of records, null.
class Data {
 public:
  template <class T>
  void put(const std::string& key, T value) {
    values_[key] = [value = std::move(value)](json::Layout layout) { return json::write(value, layout); };
  }
  void put(const std::string& key, const char* text) { put(key, std::string(text)); }
  bool contains(const std::string& key) const { return values_.contains(key); }
  // The JSON form of the value under key; null when nothing is stored there.
  Result<std::string> encode(const std::string& key, json::Layout layout) const;

 private:
  std::map<std::string, std::function<Result<std::string>(json::Layout)>> values_;
};

struct RouterOptions {
  std::string run_mode = "prod";  // "prod": compact JSON replies; any other mode: indented
  std::string api_token;          // non-empty: every request must carry "Authorization: Bearer <token>"
};

// The request as a handler and a filter see it.
struct Context {
  const Request& request;
  Response& response;
  std::vector<std::pair<std::string, std::string>> params;  // ":id" -> text, in pattern order
  const RouterOptions& options;
};

// The base of every handler class. Handler operations take no arguments and end by calling
// serve_json() once. The method operations answer with the default answer (405) for a request that
// reaches a class under a method it does not handle.
class Controller {
 public:
  virtual ~Controller() = default;

  virtual void Get() { method_not_allowed(); }
  virtual void Post() { method_not_allowed(); }
  virtual void Put() { method_not_allowed(); }
  virtual void Delete() { method_not_allowed(); }
  virtual void Head() { method_not_allowed(); }
  virtual void Patch() { method_not_allowed(); }
  virtual void Options() { method_not_allowed(); }

  Data& data() { return data_; }
  void set_status(int code) { context().response.set_status(code); }
  // Writes the value under "json" (null when none) as the reply: compact in run mode "prod",
  // indented otherwise; Content-Type and Content-Length set. Sets no status.
  void serve_json();

  // The text captured for the first path parameter of the name (":id"); empty when none.
  std::string param(std::string_view name) const;
  // The parameter read as a signed decimal (optional sign, digits only); 0 when it is anything
  // else; clamped to the 64-bit bounds when it lies beyond them.
  int64_t param_int(std::string_view name) const;
  const std::string& body() const { return context().request.body; }

  Context& context() const { return *context_; }
  void attach(Context& context) { context_ = &context; }
  // Calls the method operation (Get, Post, ...) named by the request's method; the default answer
  // for a method without one.
  void run_method_operation();

 private:
  void method_not_allowed();
  Context* context_ = nullptr;
  Data data_;
};

// Reads text as a signed decimal: optional "+" or "-", then digits only; 0 for anything else,
// the nearest 64-bit bound when the number lies beyond the range.
int64_t read_decimal_or_zero(std::string_view text);

// A filter sees the request before routing; a filter that starts the response (sets a status)
// ends the request there.
using Filter = std::function<void(Context&)>;
enum class FilterStage { before_router };

class Router {
 public:
  explicit Router(RouterOptions options = {});

  // Binds one method (upper case, compared exactly) and a path pattern to an operation of C. The
  // pattern's segments are separated by "/", slashes and blanks at its ends ignored; a segment
  // ":name" captures any one path segment. Each request gets a fresh C. A null operation sends the
  // request to C's method operation (Get, Post, ...).
  template <class C>
  void add(std::string method, std::string_view pattern, void (C::*operation)()) {
    static_assert(std::is_base_of_v<Controller, C>, "handler classes derive from Controller");
    add_route(std::move(method), pattern, [operation](Context& context) {
      C handler;
      handler.attach(context);
      if (operation != nullptr) {
        (handler.*operation)();
      } else {
        handler.run_method_operation();
      }
    });
  }

  // Filters run in insertion order for every request whose path matches the pattern ("*": all).
  void insert_filter(std::string_view pattern, FilterStage stage, Filter filter);

  Response handle(const Request& request) const;
  const RouterOptions& options() const { return options_; }

 private:
  struct Pattern {
    std::vector<std::string> segments;
    bool any = false;  // "*"
  };
  struct Route {
    std::string method;
    Pattern pattern;
    std::function<void(Context&)> invoke;
  };
  static Pattern parse_pattern(std::string_view pattern);
  static bool match(const Pattern& pattern, const std::vector<std::string>& path,
                    std::vector<std::pair<std::string, std::string>>* params);
  void add_route(std::string method, std::string_view pattern, std::function<void(Context&)> invoke);
  bool authorised(const Request& request) const;

  RouterOptions options_;
  std::vector<Route> routes_;
  std::vector<std::pair<Pattern, Filter>> filters_;
};

// CORS: how the filter answers plain requests and preflights.
struct CorsOptions {
  bool allow_all_origins = false;
  // Whole-origin patterns: "*" stands for any run of characters, "?" for one, all else literal.
  std::vector<std::string> allow_origins = {"*"};
  bool allow_credentials = false;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  std::chrono::seconds max_age{0};  // 0: no Access-Control-Max-Age header
};

// A filter for FilterStage::before_router. Plain requests get the allow headers set and go on to
// routing; a preflight (OPTIONS with Access-Control-Request-Method or -Headers) gets status 200 and
// ends. A request whose origin matches no pattern gets no CORS headers.
Filter cors_filter(const CorsOptions& options);

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  // Accept, parse, and finish replies too large to send at once. Handler threads send the others
  // themselves, so one io thread keeps up; a second one mostly spends its time waking the first.
  int io_threads = 1;
  int handler_threads = 16;              // run handlers, which block on the database and broker
  std::size_t body_limit = 1024 * 1024;  // larger bodies: 413
  std::size_t header_limit = 16 * 1024;  // larger header blocks: 431
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // from a request's first byte
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // kept-alive, between requests
  // Connections beyond this are accepted, sent a 503 and closed at once.
  std::size_t max_connections = 1024;
};

// Listen address and handler pool size from the settings HTTP_LISTEN and HTTP_HANDLER_THREADS.
ServerOptions server_options_from_settings();

class Server {
 public:
  // Starts listening and serving in background threads. The router must outlive the server.
  static Result<std::unique_ptr<Server>> start(const Router& router, const ServerOptions& options);
  ~Server();  // stops: closes the listener and every connection, joins the threads
  uint16_t port() const;
  void wait();  // blocks until the server is stopped
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Serves the router on the calling thread until the process ends; returns only when it cannot
// listen, with the reason.
Status serve(const Router& router, const ServerOptions& options);

}  // namespace platform::web
