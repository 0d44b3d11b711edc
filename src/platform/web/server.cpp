// The HTTP/1.1 server: an accept loop and one session per connection, each a coroutine on a
// strand of the caller's executor. A session runs the request loop of exchange.hpp over its
// socket, with the time limits around every read and write; the controllers run inside it.
//
// The sessions are listed in the server's state, under one mutex, with the count and the idle
// ones of each client address, so that the accept loop can close the connection idle longest
// when a cap is reached and shutdown can find every idle one. A session is idle while it waits for
// the first byte of its next request; the one that closes it decides under the mutex, so that a
// session that has just received a byte and one that is being closed never both go on.
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/core/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/exchange.hpp"
#include "platform/web/web.hpp"

namespace platform::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using exchange::Parser;

namespace {

constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kDrainRead = 4096;
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
// At a stop: how long a connection that has not sent its first request yet may still send it, and
// how long a closed connection is read from for what its client still sends.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At a stop: how long the listener still takes the connections whose handshake was under way.
constexpr auto kHandshakeGrace = std::chrono::milliseconds(50);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";
constexpr std::string_view kClientCapAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

class Session;

// Why the server ended a session's wait for its next request.
enum class Closing { no, make_room, stopping };

// The connections from one client address.
struct Client {
  std::size_t open = 0;      // counted against the cap
  std::size_t sessions = 0;  // sessions that refer to this entry
  std::list<Session*> idle;  // the one idle longest first
};

// The same client over IPv4 and IPv4-mapped IPv6 is one address.
net::ip::address client_address(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(net::any_io_executor executor, const Router& router, const ServerOptions& options)
      : executor(executor),
        router(router),
        options(options),
        acceptor_strand(net::make_strand(executor)),
        acceptor(acceptor_strand),
        drained(executor, 1) {}

  enum class Admitted { yes, busy, client_cap };
  // Under the mutex: admits a new session, making room by closing the connection idle longest
  // (of its own address at the per-address cap, of all at the overall cap) when a cap is reached.
  Admitted admit(const std::shared_ptr<Session>& session);
  // Under the mutex: the session's loop has ended.
  void forget(Session& session);
  // Takes the connections to the listener into sessions of their own (on the acceptor strand).
  void start_session(tcp::socket socket);
  // A clean stop, or (abort) closes every session at once.
  void stop(bool abort);
  // On the acceptor strand: takes what the system has queued, and what completes its handshake
  // within a moment (unless abort), then closes.
  net::awaitable<void> close_listener(bool take_queued);

  net::any_io_executor executor;
  const Router& router;
  const ServerOptions options;
  net::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  // Receives one message when the listener is closed and the last session has ended after stop().
  net::experimental::concurrent_channel<void(beast::error_code)> drained;
  std::atomic<std::size_t> under_way{0};

  mutable std::mutex mutex;
  std::list<Session*> sessions;  // every session whose loop has not ended
  std::list<Session*> idle;      // kept-alive sessions between requests, the one idle longest first
  std::unordered_map<net::ip::address, Client> clients;
  std::size_t counted = 0;            // sessions that count against the cap
  bool listener_closed = false;
  std::atomic<bool> stopping{false};  // set under the mutex, read also without it

 private:
  std::shared_ptr<Session> release_idle(Session& session);
  void unlist_idle(Session& session);
  void signal_if_drained();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::ip::address client, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), client_(client), peer_(client.to_string()), state_(std::move(state)) {}

  // The Connection of the request loop.
  net::awaitable<bool> next_request() {
    end_request();
    if (buffer_.size() == 0) {
      Closing ended_by = start_waiting();
      if (ended_by == Closing::no) {
        // A fresh connection has the header time to begin its first request; a kept-alive one the
        // idle time to begin the next.
        stream_.expires_after(served_ ? options().idle_timeout : options().header_timeout);
        co_await read_some(kFirstRead);
        ended_by = stop_waiting();
      }
      if (ended_by == Closing::make_room) co_return false;  // closed already
      if (ended_by == Closing::stopping && buffer_.size() == 0) {
        // A fresh connection, accepted before the listener closed, may have its request on the
        // way: it gets a moment to arrive. A kept-alive one is owed nothing more.
        if (!served_) {
          stream_.expires_after(std::min<std::chrono::milliseconds>(options().header_timeout, kStopGrace));
          co_await read_some(kFirstRead);
        }
        if (buffer_.size() == 0) {
          co_await drain(kStopGrace);
          co_return false;
        }
      }
      if (buffer_.size() == 0) co_return false;  // the client left, or waited too long
    }
    first_byte_ = std::chrono::steady_clock::now();
    served_ = true;
    in_request_ = true;
    ++state_->under_way;
    co_return true;
  }

  net::awaitable<beast::error_code> read_header(Parser& parser, std::string& head) {
    stream_.expires_at(first_byte_ + std::min(options().header_timeout, options().read_timeout));
    beast::error_code error;
    exchange::KeepingBuffer keeping(buffer_, head);
    co_await http::async_read_header(stream_, keeping, parser, net::redirect_error(net::use_awaitable, error));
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
    bytes_sent_ +=
        co_await net::async_write(stream_, buffers, net::redirect_error(net::use_awaitable, error));
    stream_.expires_never();
    co_return !error;
  }

  bool closing() const { return state_->stopping; }
  std::string_view peer() const { return peer_; }
  std::size_t bytes_sent() const { return bytes_sent_; }
  std::chrono::steady_clock::time_point began() const { return first_byte_; }

  net::awaitable<void> finish() {
    const std::chrono::milliseconds limit = std::min<std::chrono::milliseconds>(options().read_timeout, kDrainTime);
    co_await drain(closing() ? std::min<std::chrono::milliseconds>(limit, kStopGrace) : limit);
  }

  // The request in hand, if any, is over: its reply was written, or it never will be.
  void end_request() {
    if (in_request_) --state_->under_way;
    in_request_ = false;
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Over a cap, before the session runs: a best-effort answer into the fresh socket's send
  // buffer, then close. What the client has sent already is read first, so that the close does not
  // reset the connection and take the answer with it.
  void refuse(std::string_view answer, metrics::Refusal reason) {
    metrics::http_refused(reason);
    const auto began = std::chrono::steady_clock::now();
    beast::error_code error;
    tcp::socket& socket = stream_.socket();
    socket.non_blocking(true, error);
    const std::size_t sent = socket.write_some(net::buffer(answer.data(), answer.size()), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
    std::array<char, kDrainRead> sink;
    for (int i = 0; i < 4 && !error; ++i) socket.read_some(net::buffer(sink), error);
    close();
    exchange::log_access(state_->options, peer_, {}, 503, sent, std::chrono::steady_clock::now() - began);
  }

  // From any thread: closes the connection on its own strand.
  void close_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // From any thread: ends the session's wait for its next request, if it still waits.
  void interrupt_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->state_->mutex);
      beast::error_code ignored;
      if (self->waiting) self->stream_.socket().cancel(ignored);
    });
  }

  net::any_io_executor executor() { return stream_.get_executor(); }
  const net::ip::address& client() const { return client_; }

  // Registry fields, under the state's mutex.
  std::list<Session*>::iterator in_sessions;
  std::list<Session*>::iterator in_idle;
  std::list<Session*>::iterator in_client_idle;
  Client* client_entry = nullptr;
  bool listed_idle = false;
  bool waiting = false;
  bool counted = false;
  Closing closed_by_server = Closing::no;  // chosen to make room, or stopped: it ends at its next turn

 private:
  const ServerOptions& options() const { return state_->options; }

  net::awaitable<void> read_some(std::size_t size) {
    beast::error_code error;
    buffer_.commit(co_await stream_.async_read_some(buffer_.prepare(size), net::redirect_error(net::use_awaitable, error)));
  }

  // Closing a socket with unread input resets the connection, and the client may lose the answer
  // with it; so stop sending, then read and discard what still comes, for a while.
  net::awaitable<void> drain(std::chrono::milliseconds time) {
    end_request();
    beast::error_code error;
    stream_.socket().shutdown(tcp::socket::shutdown_send, error);
    stream_.expires_after(time);
    for (std::size_t drained = 0; !error && drained <= kDrainLimit;) {
      buffer_.clear();
      drained += co_await stream_.async_read_some(buffer_.prepare(kDrainRead),
                                                  net::redirect_error(net::use_awaitable, error));
    }
  }

  // Listed as waiting (and, once a request was served, as idle) until stop_waiting; anything but
  // Closing::no when the server is stopping or has chosen this session to make room.
  Closing start_waiting() {
    std::lock_guard lock(state_->mutex);
    if (closed_by_server != Closing::no) return closed_by_server;
    if (state_->stopping) return Closing::stopping;
    waiting = true;
    if (served_) {
      in_idle = state_->idle.insert(state_->idle.end(), this);
      in_client_idle = client_entry->idle.insert(client_entry->idle.end(), this);
      listed_idle = true;
    }
    return Closing::no;
  }

  // What the server decided while this session waited.
  Closing stop_waiting() {
    std::lock_guard lock(state_->mutex);
    waiting = false;
    if (listed_idle) {
      state_->idle.erase(in_idle);
      client_entry->idle.erase(in_client_idle);
    }
    listed_idle = false;
    return closed_by_server;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const net::ip::address client_;
  const std::string peer_;
  std::shared_ptr<Server::State> state_;
  std::chrono::steady_clock::time_point first_byte_ = std::chrono::steady_clock::now();
  std::size_t bytes_sent_ = 0;
  bool served_ = false;      // a request has begun on this connection
  bool in_request_ = false;  // counted in the state's requests under way
};

net::awaitable<void> run_session(std::shared_ptr<Session> session, std::shared_ptr<Server::State> state) {
  try {
    co_await exchange::serve_requests(*session, state->router, state->options);
  } catch (const std::exception& error) {
    log::framework(log::Level::error, std::string("connection failed: ") + error.what());
  } catch (...) {
    log::framework(log::Level::error, "connection failed");
  }
  session->end_request();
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
    if (!error) {
      state->start_session(std::move(socket));  // even at a stop: the client has sent its request
      continue;
    }
    if (error == net::error::operation_aborted || !state->acceptor.is_open()) co_return;
    // Out of descriptors or a similar passing trouble: pause instead of spinning on it.
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(net::redirect_error(net::use_awaitable, error));
  }
}

// Makes the listening socket drop every new connection's first packet (a SYN) from now on: its
// client tries again a second later and finds the listener closed, a refused connection, never a
// reset one. A handshake already under way still completes (its last ACK passes), so that a client
// whose connect has returned is queued for accept rather than reset when the listener closes.
// Best effort: without it the listener just closes. The filter sees the TCP header first.
void refuse_new_handshakes(int listener) {
  constexpr uint32_t kTcpFlags = 13;
  constexpr uint32_t kSyn = 0x02;
  sock_filter program[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, kTcpFlags},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, kSyn},
      {BPF_RET | BPF_K, 0, 0, 0},           // a SYN: dropped
      {BPF_RET | BPF_K, 0, 0, 0xffffffffu}, // anything else: kept whole
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  ::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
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

void Server::State::start_session(tcp::socket socket) {
  beast::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;  // the client has gone already
  socket.set_option(tcp::no_delay(true), error);  // chunks of a streamed reply go out as written
  auto session = std::make_shared<Session>(std::move(socket), client_address(remote.address()), shared_from_this());
  switch (admit(session)) {
    case Admitted::yes:
      net::co_spawn(session->executor(), run_session(session, shared_from_this()), log_failure);
      return;
    case Admitted::busy: session->refuse(kBusyAnswer, metrics::Refusal::busy); return;
    case Admitted::client_cap: session->refuse(kClientCapAnswer, metrics::Refusal::client_cap); return;
  }
}

void Server::State::unlist_idle(Session& session) {
  if (!session.listed_idle) return;
  idle.erase(session.in_idle);
  session.client_entry->idle.erase(session.in_client_idle);
  session.listed_idle = false;
}

std::shared_ptr<Session> Server::State::release_idle(Session& session) {
  unlist_idle(session);
  session.closed_by_server = Closing::make_room;
  session.counted = false;
  --counted;
  --session.client_entry->open;
  return session.shared_from_this();
}

Server::State::Admitted Server::State::admit(const std::shared_ptr<Session>& session) {
  std::vector<std::shared_ptr<Session>> making_room;
  {
    std::lock_guard lock(mutex);
    const auto entry = clients.try_emplace(session->client()).first;
    Client& client = entry->second;
    const auto refused = [&](Admitted why) {
      if (client.sessions == 0) clients.erase(entry);
      return why;
    };
    if (options.client_connections > 0 && client.open >= options.client_connections) {
      if (client.idle.empty()) return refused(Admitted::client_cap);
      making_room.push_back(release_idle(*client.idle.front()));
    }
    if (counted >= options.max_connections) {
      if (idle.empty()) return refused(Admitted::busy);
      making_room.push_back(release_idle(*idle.front()));
    }
    session->in_sessions = sessions.insert(sessions.end(), session.get());
    session->client_entry = &client;
    session->counted = true;
    ++counted;
    ++client.open;
    ++client.sessions;
  }
  for (const auto& room : making_room) room->close_soon();
  return Admitted::yes;
}

void Server::State::forget(Session& session) {
  std::lock_guard lock(mutex);
  unlist_idle(session);
  Client& client = *session.client_entry;
  if (session.counted) {
    --counted;
    --client.open;
  }
  session.counted = false;
  if (--client.sessions == 0) clients.erase(session.client());
  sessions.erase(session.in_sessions);
  signal_if_drained();
}

void Server::State::signal_if_drained() {
  if (stopping && listener_closed && sessions.empty()) drained.try_send(beast::error_code{});
}

net::awaitable<void> Server::State::close_listener(bool take_queued) {
  beast::error_code error;
  if (take_queued && acceptor.is_open()) {
    refuse_new_handshakes(acceptor.native_handle());
    // The handshakes under way complete meanwhile; the accepting loop takes them as they queue.
    net::steady_timer grace(acceptor_strand, kHandshakeGrace);
    co_await grace.async_wait(net::redirect_error(net::use_awaitable, error));
    acceptor.non_blocking(true, error);
    while (!error || error == net::error::connection_aborted) {
      tcp::socket socket = acceptor.accept(net::any_io_executor(net::make_strand(executor)), error);
      if (!error) start_session(std::move(socket));
    }
  }
  acceptor.close(error);
  std::lock_guard lock(mutex);
  listener_closed = true;
  signal_if_drained();
}

void Server::State::stop(bool abort) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (Session* session : sessions) {
      if (!abort && !session->waiting) continue;
      if (session->closed_by_server == Closing::no) session->closed_by_server = Closing::stopping;
      closing.push_back(session->shared_from_this());
    }
  }
  net::co_spawn(
      acceptor_strand,
      [self = shared_from_this(), abort]() -> net::awaitable<void> { co_await self->close_listener(!abort); },
      log_failure);
  for (const auto& session : closing) {
    if (abort) {
      session->close_soon();
    } else {
      session->interrupt_soon();
    }
  }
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

std::size_t Server::requests_under_way() const { return state_->under_way; }

}  // namespace platform::web
