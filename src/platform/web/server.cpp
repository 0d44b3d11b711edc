// The HTTP/1.1 server: one listening socket, and on each event loop an acceptor of its own (on a
// duplicate of that socket) and the sessions placed there, each a coroutine that lives and ends on
// its loop. A session runs the request loop of exchange.hpp over its socket, with the time limits
// around every read and write; the controllers run inside it.
//
// A new connection stays on the loop that accepted it unless another loop holds fewer, so that
// connections spread over the loops even when one loop wins every accept.
//
// Shared between the loops, and touched only when a connection opens or closes (and at the stop),
// under one mutex: the list of sessions, the count against the cap, and each client address's
// count and sessions. A session's wait between requests is one atomic word of its own (busy,
// waiting, idle since a time, or chosen to close), so a request takes no lock: the session marks
// itself idle before it waits and busy again when a byte comes, each with a compare-and-swap; the
// connect that needs room (or the stop) claims an idle session with a compare-and-swap too, and
// only one of the two goes on.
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
using Loop = Server::Loop;
using Socket = net::basic_stream_socket<tcp, Loop>;
using Acceptor = net::basic_socket_acceptor<tcp, Loop>;
using Stream = beast::basic_stream<tcp, Loop>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Loop>;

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

// A session's turn, in one word: the low bits say what it does, the rest (for an idle one) since
// when, in nanoseconds of the steady clock, so that a smaller word of the idle kind has been idle
// longer and a claim succeeds only on the very wait it chose.
namespace turn {
constexpr uint64_t kBusy = 0;     // reading or answering a request, or not yet waiting
constexpr uint64_t kWaiting = 1;  // waiting for its first request: never chosen to make room
constexpr uint64_t kIdle = 2;     // kept alive between requests
constexpr uint64_t kMakeRoom = 3;
constexpr uint64_t kStopping = 4;
constexpr int kKindBits = 3;
constexpr uint64_t kind(uint64_t word) { return word & ((uint64_t{1} << kKindBits) - 1); }
inline uint64_t idle_now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) << kKindBits) |
         kIdle;
}
constexpr Closing closing(uint64_t word) {
  return word == kMakeRoom ? Closing::make_room : word == kStopping ? Closing::stopping : Closing::no;
}
}  // namespace turn

// The connections from one client address; under the state's mutex.
struct Client {
  std::size_t open = 0;         // counted against the cap
  std::list<Session*> members;  // sessions that refer to this entry
};

// The same client over IPv4 and IPv4-mapped IPv6 is one address.
net::ip::address client_address(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

// What the server keeps on one event loop.
struct alignas(64) Server::LoopState {
  explicit LoopState(Loop executor) : executor(executor), acceptor(executor) {}
  Loop executor;
  Acceptor acceptor;                       // used on this loop only, once accepting
  std::size_t placed = 0;                  // sessions on this loop; under the state's mutex
  std::atomic<std::size_t> under_way{0};   // written by this loop's thread only
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(const std::vector<Loop>& executors, const Router& router, const ServerOptions& options)
      : router(router), options(options), drained(executors.front(), 1) {
    for (const Loop& executor : executors) loops.push_back(std::make_unique<LoopState>(executor));
    listeners_open = loops.size();
  }

  enum class Admitted { yes, busy, client_cap };
  // Takes a connection the loop `accepting` has accepted into a session, on that loop or a less
  // busy one, or refuses it.
  void start_session(Socket socket, LoopState& accepting);
  // Under the mutex: the caps (making room by claiming the connection idle longest, of the address
  // at its cap, of all at the overall cap), then the loop, and the new session listed there; null
  // when the connection is refused, with the reason in `admitted`.
  std::shared_ptr<Session> admit(Socket& socket, const net::ip::address& address, const tcp& protocol,
                                 LoopState& accepting, Admitted& admitted,
                                 std::vector<std::shared_ptr<Session>>& making_room);
  // The session's loop has ended.
  void forget(Session& session);
  // A clean stop, or (abort) closes every session at once.
  void stop(bool abort);
  // On the loop: takes what the system has queued, and what completes its handshake within a
  // moment (unless abort), then closes the loop's acceptor.
  net::awaitable<void> close_listener(LoopState& loop, bool take_queued);

  const Router& router;
  const ServerOptions options;
  std::vector<std::unique_ptr<LoopState>> loops;
  uint16_t port = 0;
  // Receives one message when the listener is closed and the last session has ended after stop().
  net::experimental::concurrent_channel<void(beast::error_code)> drained;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;      // for what follows
  std::list<Session*> sessions;  // every session whose loop has not ended
  std::unordered_map<net::ip::address, Client> clients;
  std::size_t counted = 0;  // sessions that count against the cap
  std::size_t listeners_open = 0;

 private:
  // Under the mutex: the connection idle longest among `among`, claimed to make room and no longer
  // counted; null when none is idle.
  std::shared_ptr<Session> release_idle_longest(const std::list<Session*>& among);
  // Under the mutex: the accepting loop, unless another holds fewer sessions.
  LoopState& place(LoopState& accepting) const;
  void signal_if_drained();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, net::ip::address client, std::shared_ptr<Server::State> state, Server::LoopState& loop)
      : stream_(std::move(socket)), client_(client), peer_(client.to_string()), state_(std::move(state)), loop_(loop) {}

  // The Connection of the request loop.
  net::awaitable<bool> next_request() {
    end_request();
    if (buffer_.size() == 0) {
      Closing ended_by = start_waiting();
      if (ended_by == Closing::no) {
        // A fresh connection has the header time to begin its first request; a kept-alive one the
        // idle time to begin the next.
        stream_.expires_after(served_ ? options().idle_timeout : options().header_timeout);
        in_wait_ = true;
        co_await read_some(kFirstRead);
        in_wait_ = false;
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
    loop_.under_way.store(loop_.under_way.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    if (in_request_) loop_.under_way.store(loop_.under_way.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    in_request_ = false;
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // From any thread: closes the connection on its own loop.
  void close_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // From any thread: ends the session's wait for its next request, if it still waits.
  void interrupt_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      if (self->in_wait_) self->stream_.socket().cancel(ignored);
    });
  }

  Loop executor() { return stream_.get_executor(); }
  const net::ip::address& client() const { return client_; }
  Server::LoopState& loop() const { return loop_; }

  // Ends the session's wait with `why` (make room, stopping) if the wait is still the one its word
  // `word` names; false when the session has moved on, or was claimed already.
  bool claim(uint64_t word, uint64_t why) { return turn_.compare_exchange_strong(word, why); }
  uint64_t turn_word() const { return turn_.load(); }
  // At an abort: whatever the session does, its next wait ends at once.
  void mark_stopping() { turn_.store(turn::kStopping); }

  // Registry fields, under the state's mutex.
  std::list<Session*>::iterator in_sessions;
  std::list<Session*>::iterator in_client;
  Client* client_entry = nullptr;
  bool counted = false;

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

  // Marks the session waiting (idle since now, once a request was served) until stop_waiting;
  // anything but Closing::no when the server is stopping or has chosen this session to make room.
  // The stop sets its flag before it looks at the sessions' words, and a session looks at the
  // flag after it has set its word: one of the two sees the other.
  Closing start_waiting() {
    uint64_t expected = turn::kBusy;
    waiting_word_ = served_ ? turn::idle_now() : turn::kWaiting;
    if (!turn_.compare_exchange_strong(expected, waiting_word_)) return turn::closing(expected);
    if (state_->stopping.load()) {
      expected = waiting_word_;
      turn_.compare_exchange_strong(expected, turn::kStopping);
      return turn::closing(turn_.load());
    }
    return Closing::no;
  }

  // What the server decided while this session waited.
  Closing stop_waiting() {
    uint64_t expected = waiting_word_;
    if (turn_.compare_exchange_strong(expected, turn::kBusy)) return Closing::no;
    return turn::closing(expected);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  const net::ip::address client_;
  const std::string peer_;
  std::shared_ptr<Server::State> state_;
  Server::LoopState& loop_;
  std::chrono::steady_clock::time_point first_byte_ = std::chrono::steady_clock::now();
  std::size_t bytes_sent_ = 0;
  bool served_ = false;      // a request has begun on this connection
  bool in_request_ = false;  // counted in the loop's requests under way
  bool in_wait_ = false;     // in the read that waits for the next request
  std::atomic<uint64_t> turn_{turn::kBusy};
  uint64_t waiting_word_ = turn::kBusy;  // the word start_waiting set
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

net::awaitable<void> accept_connections(std::shared_ptr<Server::State> state, Server::LoopState& loop) {
  Timer pause(loop.executor);
  while (true) {
    beast::error_code error;
    Socket socket = co_await loop.acceptor.async_accept(net::redirect_error(net::use_awaitable, error));
    if (!error) {
      state->start_session(std::move(socket), loop);  // even at a stop: the client has sent its request
      continue;
    }
    if (error == net::error::operation_aborted || !loop.acceptor.is_open()) co_return;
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

namespace {

// Over a cap, before any session: a best-effort answer into the fresh socket's send buffer, then
// close. What the client has sent already is read first, so that the close does not reset the
// connection and take the answer with it.
void refuse(Socket& socket, std::string_view answer, metrics::Refusal reason, const ServerOptions& options,
            const net::ip::address& client) {
  metrics::http_refused(reason);
  const auto began = std::chrono::steady_clock::now();
  beast::error_code error;
  socket.non_blocking(true, error);
  const std::size_t sent = socket.write_some(net::buffer(answer.data(), answer.size()), error);
  socket.shutdown(tcp::socket::shutdown_send, error);
  std::array<char, kDrainRead> sink;
  for (int i = 0; i < 4 && !error; ++i) socket.read_some(net::buffer(sink), error);
  socket.shutdown(tcp::socket::shutdown_both, error);
  socket.close(error);
  exchange::log_access(options, client.to_string(), {}, 503, sent, std::chrono::steady_clock::now() - began);
}

// The accepted socket as one of `loop`'s; closed when it cannot move.
Socket move_to(Server::LoopState& loop, Socket& socket, const tcp& protocol) {
  beast::error_code error;
  Socket moved(loop.executor);
  const Socket::native_handle_type descriptor = socket.release(error);
  if (error) return moved;
  moved.assign(protocol, descriptor, error);
  if (error) ::close(descriptor);
  return moved;
}

}  // namespace

void Server::State::start_session(Socket socket, LoopState& accepting) {
  beast::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;  // the client has gone already
  socket.set_option(tcp::no_delay(true), error);  // chunks of a streamed reply go out as written
  const net::ip::address address = client_address(remote.address());
  std::vector<std::shared_ptr<Session>> making_room;
  Admitted admitted = Admitted::yes;
  std::shared_ptr<Session> session = admit(socket, address, remote.protocol(), accepting, admitted, making_room);
  for (const auto& room : making_room) room->close_soon();
  switch (admitted) {
    case Admitted::yes:
      if (session) net::co_spawn(session->executor(), run_session(session, shared_from_this()), log_failure);
      return;
    case Admitted::busy: refuse(socket, kBusyAnswer, metrics::Refusal::busy, options, address); return;
    case Admitted::client_cap: refuse(socket, kClientCapAnswer, metrics::Refusal::client_cap, options, address); return;
  }
}

Server::LoopState& Server::State::place(LoopState& accepting) const {
  LoopState* least = &accepting;
  for (const auto& loop : loops) {
    if (loop->placed < least->placed) least = loop.get();
  }
  return *least;
}

std::shared_ptr<Session> Server::State::release_idle_longest(const std::list<Session*>& among) {
  for (;;) {
    Session* oldest = nullptr;
    uint64_t oldest_word = 0;
    for (Session* session : among) {
      const uint64_t word = session->turn_word();
      if (turn::kind(word) == turn::kIdle && (oldest == nullptr || word < oldest_word)) {
        oldest = session;
        oldest_word = word;
      }
    }
    if (oldest == nullptr) return nullptr;
    if (!oldest->claim(oldest_word, turn::kMakeRoom)) continue;  // it has just taken a request: look again
    oldest->counted = false;
    --counted;
    --oldest->client_entry->open;
    return oldest->shared_from_this();
  }
}

std::shared_ptr<Session> Server::State::admit(Socket& socket, const net::ip::address& address, const tcp& protocol,
                                              LoopState& accepting, Admitted& admitted,
                                              std::vector<std::shared_ptr<Session>>& making_room) {
  std::lock_guard lock(mutex);
  const auto entry = clients.try_emplace(address).first;
  Client& client = entry->second;
  const auto refused = [&](Admitted why) -> std::shared_ptr<Session> {
    if (client.members.empty()) clients.erase(entry);
    admitted = why;
    return nullptr;
  };
  if (options.client_connections > 0 && client.open >= options.client_connections) {
    std::shared_ptr<Session> room = release_idle_longest(client.members);
    if (!room) return refused(Admitted::client_cap);
    making_room.push_back(std::move(room));
  }
  if (counted >= options.max_connections) {
    std::shared_ptr<Session> room = release_idle_longest(sessions);
    if (!room) return refused(Admitted::busy);
    making_room.push_back(std::move(room));
  }
  LoopState& target = place(accepting);
  Socket placed = &target == &accepting ? std::move(socket) : move_to(target, socket, protocol);
  if (!placed.is_open()) return refused(Admitted::yes);  // nothing to serve: the socket could not move
  auto session = std::make_shared<Session>(std::move(placed), address, shared_from_this(), target);
  session->in_sessions = sessions.insert(sessions.end(), session.get());
  session->in_client = client.members.insert(client.members.end(), session.get());
  session->client_entry = &client;
  session->counted = true;
  ++counted;
  ++client.open;
  ++target.placed;
  admitted = Admitted::yes;
  return session;
}

void Server::State::forget(Session& session) {
  std::lock_guard lock(mutex);
  Client& client = *session.client_entry;
  if (session.counted) {
    --counted;
    --client.open;
  }
  session.counted = false;
  client.members.erase(session.in_client);
  if (client.members.empty()) clients.erase(session.client());
  sessions.erase(session.in_sessions);
  --session.loop().placed;
  signal_if_drained();
}

void Server::State::signal_if_drained() {
  if (stopping && listeners_open == 0 && sessions.empty()) drained.try_send(beast::error_code{});
}

net::awaitable<void> Server::State::close_listener(LoopState& loop, bool take_queued) {
  beast::error_code error;
  if (take_queued && loop.acceptor.is_open()) {
    refuse_new_handshakes(loop.acceptor.native_handle());
    // The handshakes under way complete meanwhile; the accepting loops take them as they queue.
    Timer grace(loop.executor, kHandshakeGrace);
    co_await grace.async_wait(net::redirect_error(net::use_awaitable, error));
    loop.acceptor.non_blocking(true, error);
    while (!error || error == net::error::connection_aborted) {
      Socket socket = loop.acceptor.accept(error);
      if (!error) start_session(std::move(socket), loop);
    }
  }
  if (!loop.acceptor.is_open()) co_return;  // closed by an earlier stop
  loop.acceptor.close(error);
  std::lock_guard lock(mutex);
  --listeners_open;
  signal_if_drained();
}

void Server::State::stop(bool abort) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard lock(mutex);
    stopping.store(true);
    for (Session* session : sessions) {
      if (abort) {
        session->mark_stopping();
        closing.push_back(session->shared_from_this());
        continue;
      }
      for (uint64_t word = session->turn_word(); turn::kind(word) == turn::kWaiting || turn::kind(word) == turn::kIdle;
           word = session->turn_word()) {
        if (session->claim(word, turn::kStopping)) {
          closing.push_back(session->shared_from_this());
          break;
        }
      }
    }
  }
  for (const auto& loop : loops) {
    net::co_spawn(
        loop->executor,
        [self = shared_from_this(), loop = loop.get(), abort]() -> net::awaitable<void> {
          co_await self->close_listener(*loop, !abort);
        },
        log_failure);
  }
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

Result<std::unique_ptr<Server>> Server::start(Loop loop, const Router& router, const ServerOptions& options) {
  return start(std::vector<Loop>{loop}, router, options);
}

Result<std::unique_ptr<Server>> Server::start(const std::vector<Loop>& loops, const Router& router,
                                              const ServerOptions& options) {
  if (loops.empty()) return Error::invalid("listen " + options.listen + ": no event loop");
  Result<tcp::endpoint> endpoint = resolve_listen(options.listen, loops.front());
  if (!endpoint) return endpoint.failure();
  auto state = std::make_shared<State>(loops, router, options);
  beast::error_code error;
  Acceptor& first = state->loops.front()->acceptor;
  first.open(endpoint->protocol(), error);
  if (!error) first.set_option(net::socket_base::reuse_address(true), error);
  if (!error) first.bind(*endpoint, error);
  if (!error) first.listen(net::socket_base::max_listen_connections, error);
  // One socket, bound once: every other loop accepts on a duplicate of it.
  for (std::size_t i = 1; i < state->loops.size() && !error; ++i) {
    const int duplicate = ::dup(first.native_handle());
    if (duplicate < 0) {
      error.assign(errno, beast::system_category());
    } else if (state->loops[i]->acceptor.assign(endpoint->protocol(), duplicate, error); error) {
      ::close(duplicate);
    }
  }
  if (error) return Error::permanent("listen " + options.listen + ": " + error.message());
  state->port = first.local_endpoint(error).port();
  raise_descriptor_limit(options.max_connections);

  for (const auto& loop : state->loops) net::co_spawn(loop->executor, accept_connections(state, *loop), log_failure);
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
  return static_cast<std::size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(), [](Session* session) {
    return turn::kind(session->turn_word()) == turn::kIdle;
  }));
}

std::size_t Server::requests_under_way() const {
  std::size_t under_way = 0;
  for (const auto& loop : state_->loops) under_way += loop->under_way.load(std::memory_order_relaxed);
  return under_way;
}

}  // namespace platform::web
