// The records API's web layer: a router that dispatches a request by method and path pattern to a
// fresh controller instance (made from the services its route is bound to), the controller base the handlers derive
// from (data map, JSON output, status, path parameters, raw body, streamed bodies), filters run before routing (the
// CORS filter among them), an optional bearer-token gate, and the HTTP/1.1 server that serves a router over TCP on an
// io_context of the caller's.
//
// Contract:
// - Router::handle never fails: every request gets a Response. A request that no route matches gets
//   404 "404 page not found\n"; a value that cannot be encoded gets 500 with the encoder's text; a
//   missing or wrong bearer token (when tokens are configured) gets 401 "Unauthorized", a read-only
//   token on a method other than GET, HEAD and OPTIONS 403 "Forbidden"; a handler that throws gets
//   500 "Internal Server Error\n".
// - The server asks the router about a request's head before it reads the body (Router::admit):
//   filters, token and route are decided on the head alone, and a request answered there (a
//   preflight, 401, 403, 404) never has its body read.
// - Routes and filters are added during start-up on one thread; afterwards the router is only read,
//   and handle() may run on any number of threads at once. Filters run synchronously; the handler
//   operation runs as a coroutine on the executor of the coroutine that awaits handle().
// - The server starts no thread of its own: it serves on the event loops given to Server::start,
//   each an io_context run by one thread alone. Every loop accepts from one listening socket; a
//   session is a coroutine that lives and ends on one loop, without a strand, and the controllers
//   run inside it. Server::start reports a
//   failure to listen as an error value; once listening, a bad client gets an error status and its
//   connection closed, never a crash. start, shutdown and the destructor may be called from any
//   thread. The router must outlive every session: keep it until shutdown() has completed or the
//   io_context has stopped running.
// - answer_bytes serves raw request bytes without sockets, through the same request loop as the
//   server (for fuzzing and tests).
// - The validator lives in validator.hpp: it has nothing to do with HTTP.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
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
#include "platform/web/route_doc.hpp"

namespace platform::web {

namespace net = boost::asio;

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
  // Drops every field. Their strings are kept for the fields added next, so that a connection's
  // request and reply, reused from one request to the next, set their fields without allocating.
  void clear();

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<std::pair<std::string, std::string>> spare_;  // dropped fields, their storage kept
};

class Response;
namespace exchange {
void answer_internal_error(Response& response);  // internal: the server's and router's 500 answer
}

// Takes a streamed body piece by piece, for a BodyProducer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `piece` and completes once the connection has taken it, so that the producer makes the
  // next piece only then. An empty piece sends nothing. Fails when the client is gone or did not
  // take the piece in time; every later write then fails at once.
  virtual net::awaitable<Status> write(std::string_view piece) = 0;
};

// Produces a reply body piece by piece through the writer. It runs after the handler has returned,
// with the status and header fields the response then holds, in the session's coroutine; the
// server keeps the producer object until its coroutine has completed, so a lambda's captures may
// be used across waits. Returning success ends the body. Returning an error (or throwing) before
// any piece was sent answers 500 "Internal Server Error\n" instead; after a piece was sent it closes
// the connection without ending the body, so that no client takes a cut reply for a whole one.
// A HEAD request gets the head of the streamed reply and the producer is not run.
using BodyProducer = std::function<net::awaitable<Status>(BodyWriter&)>;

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

  // Makes the reply a streamed one: its body comes from `producer` instead of `body`. HTTP/1.1
  // clients get it in chunked transfer encoding as it is produced, with back-pressure; HTTP/1.0
  // clients get it whole, with a Content-Length, once it is complete. Any Content-Length set on
  // the response is dropped.
  void stream(BodyProducer producer) { producer_ = std::move(producer); }
  bool streamed() const { return static_cast<bool>(producer_); }
  // Moves the producer out (for the server, which runs it); the response is no longer streamed.
  BodyProducer take_producer() { return std::exchange(producer_, nullptr); }

  Headers headers;
  std::string body;

 private:
  friend class Router;
  friend class Controller;
  friend void exchange::answer_internal_error(Response& response);
  // For answers that must carry their own status whatever was committed before (nothing has been
  // sent while a handler runs).
  void force_status(int code) { status_ = code; }
  // Empty again for the next request of its connection; the storage of its fields and of a body
  // of ordinary size stays for that request's reply.
  void reset();
  int status_ = 0;
  BodyProducer producer_;
};

// The per-request data map. A value is kept with the means to encode it, so any type that
// platform::json::write accepts may be stored: a text, a record, a list of records, null.
class Data {
 public:
  template <class T>
  void put(const std::string& key, T value) {
    values_[key] = [value = std::move(value)](json::Layout layout, std::string& out) {
      return json::write(out, value, layout);
    };
  }
  void put(const std::string& key, const char* text) { put(key, std::string(text)); }
  bool contains(const std::string& key) const { return values_.contains(key); }
  // Appends the JSON form of the value under key to `out` (null when nothing is stored there); on
  // failure `out` is as it was.
  Status encode(const std::string& key, json::Layout layout, std::string& out) const;

 private:
  std::map<std::string, std::function<Status(json::Layout, std::string&)>> values_;
};

// Objects that a connection keeps from one request to the next, one of each type, made empty on
// first use: a handler fills one again (a list of rows) and so reuses the room the previous
// request of the connection left in it. A connection serves one request at a time, so an object
// is never used by two requests at once; what it holds stays until the next request overwrites
// it or the connection ends.
class Kept {
 public:
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  Kept(Kept&&) = default;
  Kept& operator=(Kept&&) = default;

  template <class T>
  T& get() {
    for (Entry& entry : entries_) {
      if (entry.type == &kTypeTag<T>) return *static_cast<T*>(entry.object.get());
    }
    entries_.push_back(Entry{&kTypeTag<T>, Object(new T(), [](void* object) { delete static_cast<T*>(object); })});
    return *static_cast<T*>(entries_.back().object.get());
  }

 private:
  // One per type, told apart by address.
  template <class T>
  static constexpr char kTypeTag = 0;
  using Object = std::unique_ptr<void, void (*)(void*)>;
  struct Entry {
    const void* type;
    Object object;
  };
  std::vector<Entry> entries_;
};

struct RouterOptions {
  std::string run_mode = "prod";  // "prod": compact JSON replies; any other mode: indented
  // When either list holds a token, every request must carry "Authorization: Bearer <token>" with
  // one of them. Tokens of api_tokens may use every method; those of read_tokens only GET, HEAD and
  // OPTIONS (other methods get 403). Several tokens in a list let a new one come in before the old
  // one goes.
  std::vector<std::string> api_tokens;
  std::vector<std::string> read_tokens;
};

// The request as a handler and a filter see it.
struct Context {
  const Request& request;
  Response& response;
  std::vector<std::pair<std::string, std::string>> params;  // ":id" -> text, in pattern order
  const RouterOptions& options;
  Kept& kept;  // the connection's
};

// The base of every handler class. Handler operations are coroutines that take no arguments and
// end by calling serve_json() once (or by streaming the reply). The method operations answer with
// the default answer (405) for a request that reaches a class under a method it does not handle.
class Controller {
 public:
  virtual ~Controller() = default;

  virtual net::awaitable<void> Get();
  virtual net::awaitable<void> Post();
  virtual net::awaitable<void> Put();
  virtual net::awaitable<void> Delete();
  virtual net::awaitable<void> Head();
  virtual net::awaitable<void> Patch();
  virtual net::awaitable<void> Options();

  Data& data() { return data_; }
  void set_status(int code) { context().response.set_status(code); }
  // Writes the value under "json" (null when none) as the reply: compact in run mode "prod",
  // indented otherwise; Content-Type and Content-Length set. Sets no status.
  void serve_json();
  // The same with `value` in place of the value under "json".
  template <class T>
  void serve_json(const T& value) {
    Response& response = begin_json();
    end_json(json::write(response.body, value, json_layout()));
  }
  // The connection's object of type T, kept for its next request (see Kept).
  template <class T>
  T& kept() {
    return context().kept.get<T>();
  }

  // The text captured for the first path parameter of the name (":id"); empty when none.
  std::string param(std::string_view name) const;
  // The parameter read as a signed decimal (optional sign, digits only); 0 when it is anything
  // else; clamped to the 64-bit bounds when it lies beyond them.
  int64_t param_int(std::string_view name) const;
  const std::string& body() const { return context().request.body; }

  Context& context() const { return *context_; }
  void attach(Context& context) { context_ = &context; }
  // Runs the method operation (Get, Post, ...) named by the request's method; the default answer
  // for a method without one.
  net::awaitable<void> run_method_operation();

 private:
  void method_not_allowed();
  // serve_json's two halves, around the encoding into the body: the body emptied (its storage
  // kept) and the Content-Type set; then the Content-Length, or the encoder's failure as 500.
  Response& begin_json();
  void end_json(const Status& encoded);
  json::Layout json_layout() const;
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
  struct Route;

 public:
  explicit Router(RouterOptions options = {});

  // Binds one method (upper case, compared exactly) and a path pattern to an operation of C. The
  // pattern's segments are separated by "/", slashes and blanks at its ends ignored; a segment
  // ":name" captures any one path segment. Each request gets a fresh C, made as C(services): the
  // route is bound to `services`, which must outlive the router's serving. A null operation sends
  // the request to C's method operation (Get, Post, ...). `doc` describes the route for the API
  // description.
  template <class C, class Services>
  void add(std::string method, std::string_view pattern, net::awaitable<void> (C::*operation)(), Services& services,
           RouteDoc doc = {}) {
    static_assert(std::is_base_of_v<Controller, C>, "handler classes derive from Controller");
    Services* bound = &services;
    add_route(
        std::move(method), pattern, [operation, bound](Context& context) { return run<C>(context, operation, *bound); },
        std::move(doc));
  }
  // The same for a handler class that needs no service: each request gets a fresh C().
  template <class C>
  void add(std::string method, std::string_view pattern, net::awaitable<void> (C::*operation)(), RouteDoc doc = {}) {
    static_assert(std::is_base_of_v<Controller, C>, "handler classes derive from Controller");
    add_route(
        std::move(method), pattern, [operation](Context& context) { return run<C>(context, operation); },
        std::move(doc));
  }

  // A registered route as the API description sees it.
  struct RouteEntry {
    const std::string& method;
    const std::string& pattern;  // as registered
    const RouteDoc& doc;
  };
  // Every route, in registration order.
  std::vector<RouteEntry> routes() const;

  // Filters run in insertion order for every request whose path matches the pattern ("*": all).
  void insert_filter(std::string_view pattern, FilterStage stage, Filter filter);

  // What the router makes of a request from its head alone: the filters have run, the token is
  // checked and the route chosen. A request answered here needs no body.
  class Admission {
   public:
    // The request ends with the answer made here (a preflight, 401, 403, 404, or 500 for a filter
    // that threw); complete() sends it without running any handler.
    bool answered() const { return answered_; }
    // Who called, for the access log: "api:N" or "read:N", the position (from 1) of the matching
    // token in API tokens or read tokens; "-" when no token matched or none is configured.
    const std::string& caller() const { return caller_; }
    // The pattern of the route that takes the request, as registered; empty when none does.
    const std::string& route() const;
    // The answer: made by admit() when answered(), else by the route's operation in complete().
    Response& response() { return response_; }
    const Response& response() const { return response_; }

   private:
    friend class Router;
    Response response_;
    bool answered_ = false;
    std::string caller_ = "-";
    const Route* route_ = nullptr;
    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<std::string> path_;  // the path's segments
    Kept kept_;                      // the handlers' objects, kept for the connection's next request
    std::chrono::steady_clock::time_point started_;
  };

  // Filters, the token gate and the route choice, on a request whose body has not been read (its
  // body field is ignored), into `admission`. An admission used before is emptied first and keeps
  // its storage: a session keeps one for all the requests of its connection. Never fails.
  void admit(const Request& head, Admission& admission) const;
  // The same into a fresh admission.
  Admission admit(const Request& head) const;
  // Ends an admitted request, its body now in `request`: the admission's answer, or the chosen
  // route's operation awaited on the caller's executor, which leaves its answer in
  // admission.response(). Each request is counted in the process's metrics under its route's
  // pattern ("none" when no route took it), method and status, with its duration from admit().
  net::awaitable<void> complete(const Request& request, Admission& admission) const;
  // admit() and complete() in one, for a request that is whole already.
  net::awaitable<Response> handle(Request request) const;
  const RouterOptions& options() const { return options_; }

 private:
  struct Pattern {
    std::vector<std::string> segments;
    bool any = false;  // "*"
  };
  struct Route {
    std::string method;
    Pattern pattern;
    std::function<net::awaitable<void>(Context&)> invoke;
    std::string label;  // the pattern as registered, for the request metrics
    RouteDoc doc;
  };
  // A coroutine of its own (not a capturing lambda), so that the operation lives in its frame.
  template <class C, class... Services>
  static net::awaitable<void> run(Context& context, net::awaitable<void> (C::*operation)(), Services&... services) {
    C handler(services...);
    handler.attach(context);
    if (operation != nullptr) {
      co_await (handler.*operation)();
    } else {
      co_await handler.run_method_operation();
    }
  }
  static Pattern parse_pattern(std::string_view pattern);
  void check_caller(const Request& head, Admission& admission) const;
  const Route* choose_route(const std::string& method, const std::vector<std::string>& path) const;
  static bool match(const Pattern& pattern, const std::vector<std::string>& path,
                    std::vector<std::pair<std::string, std::string>>* params);
  void add_route(std::string method, std::string_view pattern, std::function<net::awaitable<void>(Context&)> invoke,
                 RouteDoc doc);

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
  std::size_t body_limit = 1024 * 1024;   // larger bodies: 413
  std::size_t header_limit = 16 * 1024;   // larger header blocks: 431
  // A request's header block must be complete this long after its first byte (and a new
  // connection must begin its first request this long after it was accepted)...
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // ...and the whole request, body included, this long after its first byte.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};   // kept-alive, between requests
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};  // each write of a reply
  // At the cap, a new connection closes the connection idle longest (kept alive between
  // requests, no request in progress) to make room; when there is none it is sent a 503 and closed.
  std::size_t max_connections = 1024;
  // The same for the connections from one client address (0: no such cap), so that one client
  // cannot take every place: at it, that address's connection idle longest makes room, else its
  // new connection gets 503 with "Retry-After: 1"; other addresses are served as before.
  std::size_t client_connections = 64;
  // One line per answer on standard output:
  //   <UTC time to the microsecond> <client address> <caller> <method> <path> <status> <bytes> <microseconds>
  // caller as Router::Admission::caller(); path the request target as sent, made safe for a log
  // line (platform::text::for_log), or, without personal data, the pattern of the route that took
  // the request ("-" when none did); bytes written for the answer, head included; microseconds from
  // the request's first byte to the answer's last. "-" stands for what is not known (a connection
  // refused before its request was read).
  bool access_log = false;
  bool log_personal_data = true;
};

class Server {
 public:
  // An event loop: the executor of an io_context that one thread alone runs.
  using Loop = net::io_context::executor_type;

  // Listens on options.listen (one socket, bound once) and serves the router on the loops, each
  // accepting connections of its own; a connection stays on the loop that accepted it unless
  // another holds fewer. The caps hold for the process, over every loop. A failure to resolve, bind
  // or listen is an error "listen <address>: <reason>".
  static Result<std::unique_ptr<Server>> start(const std::vector<Loop>& loops, const Router& router,
                                               const ServerOptions& options);
  static Result<std::unique_ptr<Server>> start(Loop loop, const Router& router, const ServerOptions& options);
  // Stops at once: closes the listener and every connection, replies under way or not. Does not
  // wait for the sessions to end; they end on their loops.
  ~Server();
  uint16_t port() const;

  // A clean stop. The listener takes no new connection from here on and is closed once the
  // connections the system had already accepted for it are taken; each of those is served. A
  // connection waiting between requests is closed (a request that arrives meanwhile is still
  // answered), and one still waiting for its first request gets a moment for it. Every request
  // under way gets its whole reply, marked "Connection: close". A connection is closed by ending
  // the sending side and reading what the client still sends for a moment, so that no client sees
  // a reset. Completes when no session is left; it may be cancelled (for example by a deadline),
  // which leaves the remaining sessions running. Resumes on the caller's executor.
  net::awaitable<void> shutdown();

  // Open connections, and those among them waiting between requests; for metrics and tests.
  std::size_t connections() const;
  std::size_t idle_connections() const;
  // Requests whose first byte has come and whose reply has not been written whole: what a stop
  // would cut if it ended now.
  std::size_t requests_under_way() const;

  struct State;
  struct LoopState;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The server's request loop without sockets: parses `bytes` as the server parses a connection's
// input (same parser, limits and refusals), dispatches each complete request to the router in
// turn, and returns every byte the server would write: interim 100 answers, replies (streamed ones
// in chunked form) and refusals. Stops after a reply that closes the connection; a request cut off
// by the end of the input gets no answer, as a client that hangs up gets none. Time limits do not
// apply. Runs the handlers to completion on a private io_context on the calling thread, so never
// call it on an io thread.
std::string answer_bytes(const Router& router, std::string_view bytes, const ServerOptions& options = {});

}  // namespace platform::web
