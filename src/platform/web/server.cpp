// The HTTP/1.1 server: an accept loop and one session per connection, each a coroutine on a
// strand of the caller's executor. A session runs the request loop of exchange.hpp over its
// socket, with the time limits around every read and write; the controllers run inside it.
//
// The sessions are listed in the server's state, under one mutex, so that the accept loop can
// close the connection idle longest when the cap is reached and shutdown can close every idle
// one. A session is idle while it waits for the first byte of its next request; the one that
// closes it decides under the mutex, so that a session that has just received a byte and one
// that is being closed never both go on.
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <list>
#include <mutex>

#include "platform/core/log.hpp"
#include "platform/web/exchange.hpp"
#include "platform/web/web.hpp"

namespace platform::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using exchange::Parser;

namespace {

constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

class Session;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(net::any_io_executor executor, const Router& router, const ServerOptions& options)
      : executor(executor),
        router(router),
        options(options),
        acceptor_strand(net::make_strand(executor)),
        acceptor(acceptor_strand),
        drained(executor, 1) {}

  // Under the mutex: admits a new session, making room by closing the one idle longest when the
  // cap is reached; false when there is no room (or the server is stopping).
  bool admit(const std::shared_ptr<Session>& session);
  // Under the mutex: the session's loop has ended.
  void forget(Session& session);
  // Stops accepting and closes the sessions waiting for a request, or (abort) every session.
  void stop(bool abort);

  net::any_io_executor executor;
  const Router& router;
  const ServerOptions options;
  net::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  // Receives one message when the last session has ended after stop().
  net::experimental::concurrent_channel<void(beast::error_code)> drained;

  mutable std::mutex mutex;
  std::list<Session*> sessions;       // every session whose loop has not ended
  std::list<Session*> idle;           // kept-alive sessions between requests, the one idle longest first
  std::size_t counted = 0;            // sessions that count against the cap
  std::atomic<bool> stopping{false};  // set under the mutex, read also without it
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  // The Connection of the request loop.
  net::awaitable<bool> next_request() {
    if (buffer_.size() == 0) {
      // A fresh connection has the header time to begin its first request; a kept-alive one the
      // idle time to begin the next.
      if (!start_waiting()) co_return false;
      stream_.expires_after(served_ ? options().idle_timeout : options().header_timeout);
      beast::error_code error;
      const std::size_t size =
          co_await stream_.async_read_some(buffer_.prepare(kFirstRead), net::redirect_error(net::use_awaitable, error));
      buffer_.commit(size);
      if (!stop_waiting() || error) co_return false;
    }
    first_byte_ = std::chrono::steady_clock::now();
    served_ = true;
    co_return true;
  }

  net::awaitable<beast::error_code> read_header(Parser& parser) {
    stream_.expires_at(first_byte_ + std::min(options().header_timeout, options().read_timeout));
    beast::error_code error;
    co_await http::async_read_header(stream_, buffer_, parser, net::redirect_error(net::use_awaitable, error));
    co_return error;
  }

  net::awaitable<beast::error_code> read_body(Parser& parser) {
    stream_.expires_at(first_byte_ + options().read_timeout);
    beast::error_code error;
    co_await http::async_read(stream_, buffer_, parser, net::redirect_error(net::use_awaitable, error));
    stream_.expires_never();
    co_return error;
  }

  template <class Buffers>
  net::awaitable<bool> write(const Buffers& buffers) {
    stream_.expires_after(options().write_timeout);
    beast::error_code error;
    co_await net::async_write(stream_, buffers, net::redirect_error(net::use_awaitable, error));
    stream_.expires_never();
    co_return !error;
  }

  bool closing() const { return state_->stopping; }

  // Closing a socket with unread input resets the connection, and the client may lose the answer
  // with it; so stop sending, then read and discard what still comes, for a while.
  net::awaitable<void> finish() {
    beast::error_code error;
    stream_.socket().shutdown(tcp::socket::shutdown_send, error);
    stream_.expires_after(std::min<std::chrono::milliseconds>(options().read_timeout, kDrainTime));
    for (std::size_t drained = 0; !error && drained <= kDrainLimit;) {
      buffer_.clear();
      drained +=
          co_await stream_.async_read_some(buffer_.prepare(65536), net::redirect_error(net::use_awaitable, error));
    }
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Over the cap, before the session runs: a best-effort answer into the fresh socket's send
  // buffer, then close.
  void refuse_busy() {
    beast::error_code ignored;
    tcp::socket& socket = stream_.socket();
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(kBusyAnswer.data(), kBusyAnswer.size()), ignored);
    close();
  }

  // From any thread: closes the connection on its own strand.
  void close_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  // Registry fields, under the state's mutex.
  std::list<Session*>::iterator in_sessions;
  std::list<Session*>::iterator in_idle;
  bool listed_idle = false;
  bool waiting = false;
  bool counted = false;
  bool closed_by_server = false;  // chosen to make room, or stopped: it ends at its next turn

 private:
  const ServerOptions& options() const { return state_->options; }

  // Listed as waiting (and, once a request was served, as idle) until stop_waiting; false when
  // the server is stopping.
  bool start_waiting() {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || closed_by_server) return false;
    waiting = true;
    if (served_) {
      in_idle = state_->idle.insert(state_->idle.end(), this);
      listed_idle = true;
    }
    return true;
  }

  // False when the server chose to close this session while it waited.
  bool stop_waiting() {
    std::lock_guard lock(state_->mutex);
    waiting = false;
    if (listed_idle) state_->idle.erase(in_idle);
    listed_idle = false;
    return !closed_by_server;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::State> state_;
  std::chrono::steady_clock::time_point first_byte_;
  bool served_ = false;  // a request has begun on this connection
};

net::awaitable<void> run_session(std::shared_ptr<Session> session, std::shared_ptr<Server::State> state) {
  try {
    co_await exchange::serve_requests(*session, state->router, state->options);
  } catch (const std::exception& error) {
    log::framework(log::Level::error, std::string("connection failed: ") + error.what());
  } catch (...) {
    log::framework(log::Level::error, "connection failed");
  }
  session->close();
  state->forget(*session);
}

void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::framework(log::Level::error, std::string("server failed: ") + error.what());
  } catch (...) {
    log::framework(log::Level::error, "server failed");
  }
}

net::awaitable<void> accept_connections(std::shared_ptr<Server::State> state) {
  net::steady_timer pause(state->acceptor_strand);
  while (true) {
    beast::error_code error;
    // Each connection on a strand of its own.
    tcp::socket socket = co_await state->acceptor.async_accept(net::any_io_executor(net::make_strand(state->executor)),
                                                               net::redirect_error(net::use_awaitable, error));
    if (error == net::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors or a similar passing trouble: pause instead of spinning on it.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, error));
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // chunks of a streamed reply go out as written
    auto session = std::make_shared<Session>(std::move(socket), state);
    if (!state->admit(session)) {
      session->refuse_busy();
      continue;
    }
    net::co_spawn(session->executor(), run_session(session, state), log_failure);
  }
}

// "host:port", "[v6]:port" or ":port" (every interface).
Result<tcp::endpoint> resolve_listen(const std::string& listen, const net::any_io_executor& executor) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error::invalid("listen " + listen + ": missing port");
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(executor);
  beast::error_code error;
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return Error::invalid("listen " + listen + ": " + error.message());
  if (endpoints.empty()) return Error::invalid("listen " + listen + ": no address");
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

bool Server::State::admit(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> making_room;
  {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    if (counted >= options.max_connections) {
      if (idle.empty()) return false;
      Session& oldest = *idle.front();
      idle.pop_front();
      oldest.listed_idle = false;
      oldest.closed_by_server = true;
      oldest.counted = false;
      --counted;
      making_room = oldest.shared_from_this();
    }
    session->in_sessions = sessions.insert(sessions.end(), session.get());
    session->counted = true;
    ++counted;
  }
  if (making_room) making_room->close_soon();
  return true;
}

void Server::State::forget(Session& session) {
  std::lock_guard lock(mutex);
  if (session.listed_idle) idle.erase(session.in_idle);
  session.listed_idle = false;
  if (session.counted) --counted;
  session.counted = false;
  sessions.erase(session.in_sessions);
  if (stopping && sessions.empty()) drained.try_send(beast::error_code{});
}

void Server::State::stop(bool abort) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (Session* session : sessions) {
      if (!abort && !session->waiting) continue;
      session->closed_by_server = true;
      closing.push_back(session->shared_from_this());
    }
    if (sessions.empty()) drained.try_send(beast::error_code{});
  }
  net::post(acceptor_strand, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (const auto& session : closing) session->close_soon();
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { state_->stop(true); }

Result<std::unique_ptr<Server>> Server::start(net::any_io_executor executor, const Router& router,
                                              const ServerOptions& options) {
  Result<tcp::endpoint> endpoint = resolve_listen(options.listen, executor);
  if (!endpoint) return endpoint.failure();
  auto state = std::make_shared<State>(executor, router, options);
  beast::error_code error;
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(endpoint->protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return Error::permanent("listen " + options.listen + ": " + error.message());
  state->port = acceptor.local_endpoint(error).port();
  raise_descriptor_limit(options.max_connections);

  net::co_spawn(state->acceptor_strand, accept_connections(state), log_failure);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

uint16_t Server::port() const { return state_->port; }

net::awaitable<void> Server::shutdown() {
  const std::shared_ptr<State> state = state_;
  state->stop(false);
  co_await state->drained.async_receive(net::use_awaitable);
  // Passed on for any other caller waiting.
  state->drained.try_send(beast::error_code{});
}

std::size_t Server::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

std::size_t Server::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace platform::web
