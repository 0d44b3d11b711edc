// The HTTP/1.1 server: one session per connection on an Asio strand, handlers on a pool of their
// own. A session reads one request, hands it to the pool, writes the reply and only then reads the
// next, so each connection has at most one request in the pool and the pool's queue is bounded by
// the connection cap.
//
// While its request is in the pool, a session has no operation pending and nothing on its strand
// touches the socket, so the handler thread owns the connection. It sends the reply itself and,
// when the socket took it whole, starts waiting for the next request: a round trip through an io
// thread per request would cost a thread wake-up. Whatever is left (a reply larger than the send
// buffer, a connection to close) goes back to the strand.
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/settings.hpp"
#include "platform/web/web.hpp"

namespace platform::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct Server::State {
  State(const Router& router, const ServerOptions& options)
      : router(router), options(options), handlers(static_cast<std::size_t>(options.handler_threads)) {}

  const Router& router;
  ServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::mutex mutex;
  std::condition_variable stopped_signal;
  bool stopped = false;
  net::io_context io;  // after the counter: sessions it still holds count down when it goes
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer accept_pause{io};
  net::thread_pool handlers;
  std::vector<std::thread> io_threads;
};

namespace {

constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

// A reply as it goes on the wire: the header block and the body, sent with one gather write.
struct WireReply {
  std::string head;
  std::string body;  // empty for HEAD
  bool keep_alive = false;

  std::array<net::const_buffer, 2> buffers() const { return {net::buffer(head), net::buffer(body)}; }
  std::size_t size() const { return head.size() + body.size(); }
};

// The header fields go through Beast's field list, so that Connection and Content-Length are
// placed and spelled as Beast places them; the block is then written out in one piece.
WireReply wire_reply(Response& response, unsigned version, bool keep_alive, bool head_request) {
  http::response<http::empty_body> header;
  header.version(version);
  header.result(static_cast<unsigned>(response.status()));
  for (const auto& [name, value] : response.headers.fields()) header.insert(name, value);
  header.keep_alive(keep_alive);
  header.content_length(response.body.size());

  WireReply reply;
  const unsigned code = header.result_int();
  const std::string_view reason = header.reason();
  reply.head.reserve(256);
  reply.head += "HTTP/";
  reply.head += static_cast<char>('0' + version / 10);
  reply.head += '.';
  reply.head += static_cast<char>('0' + version % 10);
  reply.head += ' ';
  reply.head += static_cast<char>('0' + code / 100);
  reply.head += static_cast<char>('0' + code / 10 % 10);
  reply.head += static_cast<char>('0' + code % 10);
  reply.head += ' ';
  reply.head += reason;
  reply.head += "\r\n";
  for (const auto& field : header) {
    reply.head += field.name_string();
    reply.head += ": ";
    reply.head += field.value();
    reply.head += "\r\n";
  }
  reply.head += "\r\n";
  if (!head_request) reply.body = std::move(response.body);
  reply.keep_alive = keep_alive;
  return reply;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::State& state) : stream_(std::move(socket)), state_(state) {}
  ~Session() { state_.connections.fetch_sub(1); }

  void start() {
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  // Between requests on a kept-alive connection the client has the idle time to begin the next
  // one; from its first byte on, the read time covers the whole request.
  void wait_for_next_request() {
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(state_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code error, std::size_t size) {
                              if (error) return self->close();
                              self->buffer_.commit(size);
                              self->read_header();
                            });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_.options.header_limit));
    parser_->body_limit(state_.options.body_limit);
    stream_.expires_after(state_.options.read_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
  }

  void on_header(beast::error_code error) {
    if (error) return refuse(error);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto answer = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*answer),
                       [self = shared_from_this(), answer](beast::error_code error, std::size_t) {
                         if (error) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->refuse(error);
      self->stream_.expires_never();
      self->run_handler();
    });
  }

  // A request that could not be read: a clear answer when the client broke a rule, silence when
  // it went away or ran out of time.
  void refuse(beast::error_code error) {
    if (error == http::error::header_limit) return answer_and_close(431, "Request Header Fields Too Large\n");
    if (error == http::error::body_limit) return answer_and_close(413, "Request Entity Too Large\n");
    if (error.category() == http::make_error_code(http::error::bad_method).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      return answer_and_close(400, "Bad Request\n");
    }
    close();
  }

  void run_handler() {
    http::request<http::string_body> message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    request.body = std::move(message.body());
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    net::post(state_.handlers,
              [self = shared_from_this(), request = std::move(request), keep_alive, version]() mutable {
                Response response = self->state_.router.handle(request);
                self->send_from_handler(wire_reply(response, version, keep_alive, request.method == "HEAD"));
              });
  }

  // On the handler thread. The socket is in non-blocking mode, so the send takes what fits and
  // never waits.
  void send_from_handler(WireReply reply) {
    beast::error_code error;
    const std::size_t sent = stream_.socket().write_some(reply.buffers(), error);
    if (!error && sent == reply.size() && reply.keep_alive) return wait_for_next_request();
    net::post(stream_.get_executor(), [self = shared_from_this(), reply = std::move(reply),
                                       sent = error ? 0 : sent]() mutable { self->write(std::move(reply), sent); });
  }

  // On the strand: writes the reply from byte `sent` on, then goes on with the connection.
  void write(WireReply reply, std::size_t sent) {
    auto owned = std::make_shared<WireReply>(std::move(reply));
    stream_.expires_after(state_.options.read_timeout);
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(owned->buffers());
    rest.consume(sent);
    net::async_write(stream_, rest, [self = shared_from_this(), owned](beast::error_code error, std::size_t) {
      if (error) return self->close();
      if (!owned->keep_alive) return self->drain_and_close();
      self->wait_for_next_request();
    });
  }

  void answer_and_close(int status, std::string_view text) {
    Response response;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.body = std::string(text);
    response.set_status(status);
    write(wire_reply(response, 11, false, false), 0);
  }

  // Closing a socket with unread input resets the connection, and the client may lose the answer
  // with it; so stop sending, then read and discard what still comes, for a while.
  void drain_and_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::min<std::chrono::milliseconds>(state_.options.read_timeout, std::chrono::seconds(5)));
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(65536),
                            [self = shared_from_this()](beast::error_code error, std::size_t size) {
                              self->drained_ += size;
                              if (error || self->drained_ > kDrainLimit) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::State& state_;
  std::size_t drained_ = 0;
};

void accept_next(Server::State& state);

void on_accept(Server::State& state, beast::error_code error, tcp::socket socket) {
  if (error == net::error::operation_aborted) return;
  if (error) {
    // Out of descriptors or a similar passing trouble: pause instead of spinning on it.
    state.accept_pause.expires_after(std::chrono::milliseconds(100));
    state.accept_pause.async_wait([&state](beast::error_code wait_error) {
      if (!wait_error) accept_next(state);
    });
    return;
  }
  if (state.connections.load() >= state.options.max_connections) {
    // Over the cap: a best-effort answer into the fresh socket's send buffer, then close.
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(kBusyAnswer.data(), kBusyAnswer.size()), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  } else {
    state.connections.fetch_add(1);
    std::make_shared<Session>(std::move(socket), state)->start();
  }
  accept_next(state);
}

void accept_next(Server::State& state) {
  state.acceptor->async_accept(net::make_strand(state.io), [&state](beast::error_code error, tcp::socket socket) {
    on_accept(state, error, std::move(socket));
  });
}

// "host:port", "[v6]:port" or ":port" (every interface).
Result<tcp::endpoint> resolve_listen(const std::string& listen, net::io_context& io) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error{"listen " + listen + ": missing port"};
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(io);
  beast::error_code error;
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return Error{"listen " + listen + ": " + error.message()};
  if (endpoints.empty()) return Error{"listen " + listen + ": no address"};
  return endpoints.begin()->endpoint();
}

// Each connection is a descriptor: let the process have as many as it may, up to what the cap needs.
void raise_descriptor_limit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(const Router& router, const ServerOptions& options) {
  if (options.io_threads < 1 || options.handler_threads < 1) {
    return Error{"listen " + options.listen + ": thread counts must be at least 1"};
  }
  auto state = std::make_unique<State>(router, options);
  Result<tcp::endpoint> endpoint = resolve_listen(options.listen, state->io);
  if (!endpoint) return Error{endpoint.error()};
  beast::error_code error;
  tcp::acceptor& acceptor = state->acceptor.emplace(state->io);
  acceptor.open(endpoint->protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return Error{"listen " + options.listen + ": " + error.message()};
  raise_descriptor_limit(options.max_connections);

  accept_next(*state);
  for (int i = 0; i < options.io_threads; ++i) {
    state->io_threads.emplace_back([io = &state->io] { io->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

uint16_t Server::port() const {
  beast::error_code error;
  return state_->acceptor->local_endpoint(error).port();
}

void Server::wait() {
  std::unique_lock lock(state_->mutex);
  state_->stopped_signal.wait(lock, [&] { return state_->stopped; });
}

void Server::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->io.stop();
  for (auto& thread : state_->io_threads) thread.join();
  // Handlers under way finish; a reply may still reach its client, and the connections close
  // with the io context.
  state_->handlers.join();
  beast::error_code ignored;
  state_->acceptor->close(ignored);
  state_->stopped_signal.notify_all();
}

ServerOptions server_options_from_settings() {
  ServerOptions options;
  options.listen = settings::text("HTTP_LISTEN");
  options.handler_threads =
      static_cast<int>(settings::integer("HTTP_HANDLER_THREADS", options.handler_threads, 1, 1024));
  return options;
}

Status serve(const Router& router, const ServerOptions& options) {
  Result<std::unique_ptr<Server>> server = Server::start(router, options);
  if (!server) return Error{server.error()};
  (*server)->wait();
  return Status::success();
}

}  // namespace platform::web
