// One broker connection over rabbitmq-c, for the thread that owns it.

#include "platform/amqp/connection.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/core/ascii.hpp"

namespace platform::amqp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr auto kRoundTripLimit = std::chrono::seconds(30);
constexpr int kHeartbeatSeconds = 10;
// The broker's own default; rabbitmq-c needs a concrete upper bound for its buffers.
constexpr int kFrameMax = 131072;

// Shared by the connections of the process, and atomic because each of them may run on a thread of
// its own. It is incremented before use, so the first subscription gets number 1, as in
// ctag-danaloka-1 for a process started as danaloka.
std::atomic<uint64_t> consumer_sequence{0};

// Splits a span into whole seconds and the remaining microseconds: 1,500,000 µs becomes 1 s and
// 500,000 µs. A negative span becomes zero, since a timeval with negative parts is not a valid
// time limit.
timeval to_timeval(std::chrono::microseconds span) {
  if (span.count() < 0) span = {};
  return timeval{static_cast<time_t>(span.count() / 1'000'000), static_cast<suseconds_t>(span.count() % 1'000'000)};
}

// Borrows the text without copying it, so the string behind the view must outlive the library call
// that reads the result. The const_cast is there only because the library's struct has no const
// form.
amqp_bytes_t bytes_of(std::string_view text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

// Copies the bytes. What the library decodes lies in its own buffers, which a later call may
// release, so text that is to be kept has to pass through here first.
std::string text_of(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = ascii::lower(text[0]);
  return text;
}

// Gives the system's error text a small first letter, so that "Connection refused" can follow
// "connect: " in the middle of a message.
std::string system_text(int error) { return lower_first(std::strerror(error)); }

// What a close from the broker says of the call that caused it: the broker's own trouble or an
// operator's forced close passes; a missing queue or vhost is not found; a refused login or
// declaration, or a protocol fault, stays as it is until someone changes something.
ErrorKind closing_kind(int reply_code) {
  // For example, 320 (a forced close), 506 and 541 come out as transient and 404 as not_found,
  // while 403 and 406 fall to the default and are permanent.
  switch (reply_code) {
    case AMQP_CONNECTION_FORCED:
    case AMQP_RESOURCE_ERROR:
    case AMQP_INTERNAL_ERROR: return ErrorKind::transient;
    case AMQP_NOT_FOUND: return ErrorKind::not_found;
    default: return ErrorKind::permanent;
  }
}

// A close from the broker as an error: its kind, the client text and the reply code.
Error closing_error(int reply_code, std::string_view reason) {
  return Error{closing_kind(reply_code), exception_text(reply_code, reason), std::to_string(reply_code)};
}

std::string numeric_address(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (address->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Waits for a non-blocking connect; returns 0 or the socket error.
int finish_connect(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each round, so a poll interrupted by a signal does not extend the limit.
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd poll_fd{fd, POLLOUT, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // A socket also turns writable when its connect has failed. SO_ERROR holds the real outcome,
    // and 0 means connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// The TCP connect, tried on every address of the host within one time limit. The socket stays
// non-blocking, as rabbitmq-c expects of its sockets.
Result<int> dial(const Url& url, Breaker* breaker) {
  // With AF_UNSPEC the lookup returns IPv4 and IPv6 addresses alike, and they are tried in the
  // order the resolver gives them.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  if (const int error = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); error != 0) {
    // EAI_SYSTEM means that the reason is in errno; the other lookup errors have texts of their
    // own from gai_strerror.
    const std::string reason = error == EAI_SYSTEM ? system_text(errno) : lower_first(::gai_strerror(error));
    return Error::transient(fmt::format("dial tcp: lookup {}: {}", url.host, reason));
  }
  // The limit starts after the name lookup and is shared by all addresses: if the first uses 20 s
  // before it fails, the rest have 10 s between them.
  const Clock::time_point deadline = Clock::now() + kConnectLimit;
  // Holds the error of the latest attempt, so when every address fails the caller sees the last
  // one tried. This first text stands only if the loop never runs.
  std::string failure = fmt::format("dial tcp {}: no address", url.address());
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const std::string where = numeric_address(at->ai_addr, at->ai_addrlen);
    const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // An address family the machine cannot open a socket for does not end the dial; the next
    // address may be of another family.
    if (fd < 0) {
      failure = fmt::format("dial tcp {}: socket: {}", where, system_text(errno));
      continue;
    }
    // Watched before the connect starts, so that a break from another thread also ends the wait in
    // finish_connect. On success the descriptor is returned still watched.
    if (breaker != nullptr) breaker->watch(fd);
    int error = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = finish_connect(fd, deadline);
    if (error == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::freeaddrinfo(found);
      return fd;
    }
    // Has to come before the close. Once closed, the number may be given to another file or
    // socket, and a break would then shut down the wrong one.
    if (breaker != nullptr) breaker->unwatch();
    ::close(fd);
    failure = error == ETIMEDOUT ? fmt::format("dial tcp {}: i/o timeout", where)
                                 : fmt::format("dial tcp {}: connect: {}", where, system_text(error));
    // A time-out normally means that the shared limit is used up, so further addresses would have
    // no time left. Other errors, such as a refused connection, move on to the next address.
    if (error == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  return Error::transient(failure);
}

std::string library_text(int status) { return amqp_error_string2(status); }

// rabbitmq-c's TLS socket does its own TCP connect, so its failures are told in its words.
std::string tls_open_text(const Url& url, int status) {
  switch (status) {
    case AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED: return fmt::format("dial tcp: lookup {}: no such host", url.host);
    case AMQP_STATUS_TIMEOUT: return fmt::format("dial tcp {}: i/o timeout", url.address());
    case AMQP_STATUS_SSL_ERROR:
    case AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED:
    case AMQP_STATUS_SSL_PEER_VERIFY_FAILED:
    case AMQP_STATUS_SSL_CONNECTION_FAILED: return fmt::format("tls: {} ({})", library_text(status), url.address());
    default: return fmt::format("dial tcp {}: {}", url.address(), library_text(status));
  }
}

// The first word of the command line: the command path as the process was started.
std::string command_path() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string line;
  // The kernel separates the arguments with NUL bytes, so reading up to the first one yields the
  // command alone. If the file cannot be read the line stays empty and the fixed name is used.
  std::getline(file, line, '\0');
  return line.empty() ? "danaloka" : line;
}

// Builds a table entry with the value true, the form in which a client announces a capability. The
// key is borrowed, so it must outlive the entry; the callers pass literals.
amqp_table_entry_t boolean_entry(const char* key) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  entry.value.value.boolean = 1;
  return entry;
}

// A field table whose keys and texts point into strings the caller keeps alive while it is used.
class FieldTable {
 public:
  void text(std::string_view key, std::string_view value) {
    amqp_table_entry_t entry{};
    entry.key = bytes_of(key);
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = bytes_of(value);
    entries_.push_back(entry);
  }
  void integer(std::string_view key, int64_t value) {
    amqp_table_entry_t entry{};
    entry.key = bytes_of(key);
    entry.value.kind = AMQP_FIELD_KIND_I64;
    entry.value.value.i64 = value;
    entries_.push_back(entry);
  }
  bool empty() const { return entries_.empty(); }
  // The result points into entries_, so it is valid only while this object lives and no further
  // entry is added, since growth may move the vector's storage.
  amqp_table_t table() {
    if (entries_.empty()) return amqp_empty_table;
    return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Only the options that are set become arguments, because the broker compares them with those of
// an existing queue. The texts still point into `queue`, which must stay alive until the
// declaration has been sent.
FieldTable queue_arguments(const QueueDeclaration& queue) {
  FieldTable arguments;
  if (queue.queue_type) arguments.text("x-queue-type", *queue.queue_type);
  if (queue.message_ttl) arguments.integer("x-message-ttl", queue.message_ttl->count());
  if (queue.dead_letter_exchange) arguments.text("x-dead-letter-exchange", *queue.dead_letter_exchange);
  if (queue.dead_letter_routing_key) arguments.text("x-dead-letter-routing-key", *queue.dead_letter_routing_key);
  if (queue.dead_letter_strategy) arguments.text("x-dead-letter-strategy", *queue.dead_letter_strategy);
  if (queue.overflow) arguments.text("x-overflow", *queue.overflow);
  return arguments;
}

// Turns the headers into a library table that borrows the keys and texts of `headers`; the map
// must stay unchanged until the publish has been handed over.
FieldTable header_table(const Headers& headers) {
  FieldTable table;
  for (const auto& [key, value] : headers) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      table.text(key, *text);
    } else {
      table.integer(key, std::get<int64_t>(value));
    }
  }
  return table;
}

// Widens every integer kind to int64_t. An unsigned 64-bit value above 9223372036854775807 does
// not fit and gives nothing, as does any kind that is not an integer, so headers_of leaves that
// header out.
std::optional<int64_t> integer_of(const amqp_field_value_t& value) {
  switch (value.kind) {
    case AMQP_FIELD_KIND_I8: return value.value.i8;
    case AMQP_FIELD_KIND_U8: return value.value.u8;
    case AMQP_FIELD_KIND_I16: return value.value.i16;
    case AMQP_FIELD_KIND_U16: return value.value.u16;
    case AMQP_FIELD_KIND_I32: return value.value.i32;
    case AMQP_FIELD_KIND_U32: return value.value.u32;
    case AMQP_FIELD_KIND_I64: return value.value.i64;
    case AMQP_FIELD_KIND_U64:
      if (value.value.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(value.value.u64);
    default: return std::nullopt;
  }
}

Headers headers_of(const amqp_basic_properties_t& properties) {
  Headers headers;
  // The library fills a property only when its flag is set, so without the flag the header table
  // must not be read.
  if ((properties._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return headers;
  for (int i = 0; i < properties.headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = properties.headers.entries[i];
    // Clients may send text as either kind, so both are read as strings. If a key occurs twice,
    // the later entry replaces the earlier one.
    if (entry.value.kind == AMQP_FIELD_KIND_UTF8 || entry.value.kind == AMQP_FIELD_KIND_BYTES) {
      headers[text_of(entry.key)] = text_of(entry.value.value.bytes);
    } else if (const auto number = integer_of(entry.value)) {
      headers[text_of(entry.key)] = *number;
    }
  }
  return headers;
}

}  // namespace

// Registers the socket that break_now may shut down. A break that came earlier is remembered in
// broken_, so a socket watched afterwards is shut down at once and a connect begun too late cannot
// outlive the break.
void Breaker::watch(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  if (broken_) ::shutdown(fd_, SHUT_RDWR);
}

// After this returns no break can reach the descriptor, because break_now holds the same mutex
// while it uses it. Only then may the owner close it.
void Breaker::unwatch() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

// Uses shutdown and not close: the owning thread keeps its descriptor, and its blocked poll or
// read returns with an end or an error. The break is permanent, since nothing here resets broken_.
void Breaker::break_now() {
  std::lock_guard lock(mutex_);
  broken_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

struct Connection::State {
  amqp_connection_state_t connection = nullptr;
  Breaker* breaker = nullptr;
  bool alive = false;                   // the connection can still carry frames
  // Indexed by channel number. Slot 0 is not used for a channel of ours, since channel 0 carries
  // the connection's own methods.
  bool open[kDeclareChannel + 1] = {};  // by channel: neither side has closed it
  bool confirms = false;                // the main channel is in confirm mode
  uint64_t published = 0;               // sequence number of the last publish in confirm mode

  ~State() { destroy(); }

  void destroy() {
    if (connection == nullptr) return;
    // Goes before the destroy, which closes the socket, so that a break from another thread cannot
    // hit a descriptor number that has been reused.
    if (breaker != nullptr) breaker->unwatch();
    amqp_destroy_connection(connection);
    connection = nullptr;
  }

  // Answers a close from the broker on the level it was sent: channel 0 for the connection,
  // otherwise the channel itself. The send's result is ignored, because the callers record the end
  // either way.
  void send_close_ok(amqp_channel_t channel, amqp_method_number_t method) {
    if (channel == 0) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(connection, 0, method, &ok);
    } else {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(connection, channel, method, &ok);
    }
  }

  void channel_ended(amqp_channel_t channel) {
    if (channel < std::size(open)) open[channel] = false;
    if (channel == kMainChannel) confirms = false;
  }

  // A close sent by the broker, as an error; answers it with close-ok and records its effect.
  Error broker_closed(amqp_channel_t channel, const amqp_method_t& method) {
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<amqp_connection_close_t*>(method.decoded);
      // The reply text is copied into the error before anything else is sent, as the decoded
      // method belongs to the library.
      Error error = closing_error(close->reply_code, text_of(close->reply_text));
      send_close_ok(0, AMQP_CONNECTION_CLOSE_OK_METHOD);
      connection_ended();
      return error;
    }
    const auto* close = static_cast<amqp_channel_close_t*>(method.decoded);
    Error error = closing_error(close->reply_code, text_of(close->reply_text));
    send_close_ok(channel, AMQP_CHANNEL_CLOSE_OK_METHOD);
    channel_ended(channel);
    return error;
  }

  // Clearing `alive` makes later sends fail in usable() and makes close() skip its farewell, so
  // nothing more is written to a dead conversation.
  void connection_ended() {
    alive = false;
    for (bool& channel : open) channel = false;
    confirms = false;
  }

  // Any library failure leaves rabbitmq-c's view of the conversation unreliable.
  std::string library_failed(int status) {
    connection_ended();
    if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT) return "no heartbeat from the broker";
    return library_text(status);
  }

  // Turns a reply that is not normal into an error and updates the state on the way. A connection
  // close ends everything, a channel close ends just that channel, and a library error counts as
  // the end of the connection.
  Error failure(amqp_channel_t channel, const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) return broker_closed(0, reply.reply);
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) return broker_closed(channel, reply.reply);
        return Error::permanent(fmt::format("unexpected reply from the broker (method {:#x})", reply.reply.id));
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: return Error::transient(library_failed(reply.library_error));
      default: return Error::transient("no reply from the broker");
    }
  }

  // Reads the outcome of the library call made just before it, so no other call may come in
  // between. The pointers such calls return may be null on failure and are used only after this
  // check has passed.
  Status checked_rpc(amqp_channel_t channel) {
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return Status::success();
    return failure(channel, reply);
  }

  // A failed login, in the words operators know from other clients.
  Error login_failure(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      const int code = close->reply_code;
      const std::string reason = text_of(close->reply_text);
      send_close_ok(0, AMQP_CONNECTION_CLOSE_OK_METHOD);
      alive = false;
      // Both refusals are reported with code 403 and a fixed text. A 530 during login, for
      // instance, becomes Exception (403) Reason: "no access to this vhost", and its kind is
      // permanent. Other codes keep the broker's own code and reason.
      if (code == AMQP_ACCESS_REFUSED) return closing_error(403, "username or password not allowed");
      if (code == AMQP_NOT_ALLOWED) return closing_error(403, "no access to this vhost");
      return closing_error(code, reason);
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        reply.library_error == AMQP_STATUS_BROKER_UNSUPPORTED_SASL_METHOD) {
      alive = false;
      return closing_error(403, "SASL could not negotiate a shared mechanism");
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
      alive = false;
      return Error::transient("AMQP handshake: i/o timeout");
    }
    return failure(0, reply).in_context("AMQP handshake: ");
  }

  Status rpc_close(amqp_channel_t channel, amqp_method_number_t method, amqp_method_number_t reply_id, void* request) {
    // The list of acceptable replies ends with a zero, as the library expects.
    amqp_method_number_t replies[] = {reply_id, 0};
    const amqp_rpc_reply_t reply = amqp_simple_rpc(connection, channel, method, replies, request);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return Status::success();
    return failure(channel, reply);
  }

  // For methods sent without waiting. Success means only that the library took the frame; the
  // broker's answer, if there is one, comes later through next().
  Status sent(int status) {
    if (status == AMQP_STATUS_OK) return Status::success();
    return Error::transient(library_failed(status));
  }

  // The channel number indexes the array directly, so it must not exceed kDeclareChannel.
  Status usable(amqp_channel_t channel) const {
    if (!alive || !open[channel]) return Error::transient("the channel is closed");
    return Status::success();
  }

  // The frame that amqp_consume_message left unread, for a thread that needs more than
  // deliveries.
  Result<Incoming> other_frame() {
    timeval now_only{0, 0};
    amqp_frame_t frame;
    // amqp_consume_message puts back a frame that does not begin a delivery and reports an
    // unexpected state. That frame is already here, so a zero time limit is enough to fetch it.
    if (const int status = amqp_simple_wait_frame_noblock(connection, &frame, &now_only); status != AMQP_STATUS_OK) {
      if (status == AMQP_STATUS_TIMEOUT) return Incoming{};
      return Error::transient(library_failed(status));
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return Incoming{};
    const amqp_method_t& method = frame.payload.method;
    Incoming incoming;
    incoming.channel = frame.channel;
    switch (method.id) {
      // The end of the connection is returned as an error, while the end of a channel below is an
      // ordinary event carrying its closure. The caller can thus reopen one channel and keep the
      // connection.
      case AMQP_CONNECTION_CLOSE_METHOD: return broker_closed(0, method);
      case AMQP_CHANNEL_CLOSE_METHOD:
        incoming.kind = Incoming::Kind::channel_closed;
        incoming.closure = broker_closed(frame.channel, method);
        return incoming;
      case AMQP_BASIC_CANCEL_METHOD: incoming.kind = Incoming::Kind::cancelled; return incoming;
      case AMQP_QUEUE_DECLARE_OK_METHOD:
        incoming.kind = Incoming::Kind::declare_ok;
        incoming.queue = text_of(static_cast<amqp_queue_declare_ok_t*>(method.decoded)->queue);
        return incoming;
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<amqp_basic_ack_t*>(method.decoded);
        incoming.kind = Incoming::Kind::ack;
        incoming.tag = ack->delivery_tag;
        incoming.multiple = ack->multiple != 0;
        return incoming;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<amqp_basic_nack_t*>(method.decoded);
        incoming.kind = Incoming::Kind::nack;
        incoming.tag = nack->delivery_tag;
        incoming.multiple = nack->multiple != 0;
        return incoming;
      }
      // Methods nobody waits for end here as an empty event, among them the cancel-ok that answers
      // Connection::cancel.
      default: return Incoming{};
    }
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check, moving a connection onto itself would close it. Otherwise the connection
  // held so far is closed first, which may wait for the broker's answers.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Connection::~Connection() { close(); }

Result<Connection> Connection::open(const Url& url, Breaker* breaker) {
  auto state = std::make_unique<State>();
  state->connection = amqp_new_connection();
  if (state->connection == nullptr) return Error::transient("out of memory");
  state->breaker = breaker;

  if (url.tls) {
    amqp_socket_t* socket = amqp_ssl_socket_new(state->connection);
    if (socket == nullptr) return Error::transient("tls: cannot create a TLS socket");
    // rabbitmq-c trusts nothing by default: take the system's roots (and SSL_CERT_FILE).
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    // Checks both the certificate chain and that the certificate names this host; a failure of
    // either ends the open with a "tls: " text.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    timeval limit = to_timeval(kConnectLimit);
    if (const int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &limit);
        status != AMQP_STATUS_OK) {
      return Error::transient(tls_open_text(url, status));
    }
    // The TLS socket has no descriptor to watch until its open returns. A break that came
    // meanwhile was remembered and takes effect here.
    if (breaker != nullptr) breaker->watch(amqp_socket_get_sockfd(socket));
  } else {
    amqp_socket_t* socket = amqp_tcp_socket_new(state->connection);
    if (socket == nullptr) return Error::transient("cannot create a socket");
    auto fd = dial(url, breaker);
    if (!fd) return fd.failure();
    // From here on the library owns the descriptor and closes it when the connection is destroyed.
    amqp_tcp_socket_set_sockfd(socket, *fd);
  }

  timeval handshake = to_timeval(kHandshakeLimit);
  amqp_set_handshake_timeout(state->connection, &handshake);
  timeval round_trip = to_timeval(kRoundTripLimit);
  amqp_set_rpc_timeout(state->connection, &round_trip);

  // The login reads these nested tables through pointers, so the arrays must stay in scope until
  // it returns.
  amqp_table_entry_t capabilities[] = {boolean_entry("connection.blocked"), boolean_entry("consumer_cancel_notify"),
                                       boolean_entry("basic.nack"), boolean_entry("publisher_confirms")};
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{static_cast<int>(std::size(capabilities)), capabilities};
  amqp_table_t properties{1, &property};

  state->alive = true;
  const amqp_rpc_reply_t reply =
      amqp_login_with_properties(state->connection, url.vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, &properties,
                                 AMQP_SASL_METHOD_PLAIN, url.user.c_str(), url.password.c_str());
  // No Connection exists yet, so a failed login only destroys the State: the socket is closed
  // without channel or connection close methods being sent.
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return state->login_failure(reply);
  return Connection(std::move(state));
}

Status Connection::open_channel(uint16_t channel) {
  if (!state_->alive) return Error::transient("the connection is closed");
  amqp_channel_open(state_->connection, channel);
  Status status = state_->checked_rpc(channel);
  // Marked open only after the broker has confirmed it; usable() refuses sends on the channel
  // until then.
  if (status) state_->open[channel] = true;
  return status;
}

// Declares on the main channel and waits for the answer, so the channel must be open already.
// Returns the name the broker reports. A refused declaration closes the channel, and it must be
// opened again before further use.
Result<std::string> Connection::declare_queue(const QueueDeclaration& queue) {
  FieldTable arguments = queue_arguments(queue);
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(state_->connection, kMainChannel, bytes_of(queue.name), /*passive=*/0, queue.durable,
                         /*exclusive=*/0, /*auto_delete=*/0, arguments.table());
  if (Status status = state_->checked_rpc(kMainChannel); !status) return status.failure();
  return text_of(ok->queue);
}

// Call it before consume(): with global off, RabbitMQ applies the limit to consumers started
// afterwards on this channel.
Status Connection::set_prefetch(uint16_t count) {
  amqp_basic_qos(state_->connection, kMainChannel, 0, count, /*global=*/0);
  return state_->checked_rpc(kMainChannel);
}

// Subscribes with manual acknowledgement, so each delivery stays unsettled until ack() or
// reject(). The tag returned is the one cancel() needs.
Result<std::string> Connection::consume(std::string_view queue) {
  const std::string tag = consumer_tag(command_path(), ++consumer_sequence);
  const amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(state_->connection, kMainChannel, bytes_of(queue), bytes_of(tag), /*no_local=*/0,
                         /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  if (Status status = state_->checked_rpc(kMainChannel); !status) return status.failure();
  return text_of(ok->consumer_tag);
}

Status Connection::enable_confirms(uint16_t channel) {
  amqp_confirm_select_t request{};
  amqp_simple_rpc_decoded(state_->connection, channel, AMQP_CONFIRM_SELECT_METHOD, AMQP_CONFIRM_SELECT_OK_METHOD,
                          &request);
  Status status = state_->checked_rpc(channel);
  if (status && channel == kMainChannel) {
    state_->confirms = true;
    // The broker numbers messages from 1 after confirm.select, so the local count starts again
    // with it. Only the main channel is counted here; a caller that uses confirms on another
    // channel has to keep its own numbers.
    state_->published = 0;
  }
  return status;
}

// Sends one message on the main channel and, in confirm mode, reads frames until its confirmation
// comes. Without confirm mode, success means only that the message was sent. Other events read
// meanwhile are dropped, deliveries included, so it does not suit a connection that also consumes.
Status Connection::publish(std::string_view routing_key, std::string_view body, Clock::time_point deadline) {
  if (Status sent = send_publish(kMainChannel, routing_key, body, {}); !sent) return sent;
  if (!state_->confirms) return Status::success();
  const uint64_t sequence = ++state_->published;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::transient("publish: no confirmation from the broker before the deadline");
    auto incoming = next(left);
    if (!incoming) return incoming.failure();
    // With sequence 3, an ack for 3 counts, and so does one for 5 with `multiple`, which covers
    // everything up to 5. A late ack for 2, from a call that ran out of time, matches neither test
    // and is passed over.
    const bool covered = incoming->tag == sequence || (incoming->multiple && incoming->tag >= sequence);
    if (incoming->channel != kMainChannel) continue;
    switch (incoming->kind) {
      case Incoming::Kind::ack:
        if (covered) return Status::success();
        break;
      case Incoming::Kind::nack:
        if (covered) return Error::transient("publish: the broker refused the message (basic.nack)");
        break;
      case Incoming::Kind::channel_closed: return incoming->closure;
      default: break;
    }
  }
}

// Sends the declaration and returns without waiting, so several can be under way. The answer comes
// through next() as declare_ok with the queue's name, or as channel_closed when the broker
// refuses.
Status Connection::send_declare(uint16_t channel, const QueueDeclaration& queue) {
  if (Status status = state_->usable(channel); !status) return status;
  FieldTable arguments = queue_arguments(queue);
  amqp_queue_declare_t request{};
  request.queue = bytes_of(queue.name);
  request.durable = queue.durable;
  request.arguments = arguments.table();
  return state_->sent(amqp_send_method(state_->connection, channel, AMQP_QUEUE_DECLARE_METHOD, &request));
}

Status Connection::send_publish(uint16_t channel, std::string_view routing_key, std::string_view body,
                                const MessageProperties& properties) {
  if (Status status = state_->usable(channel); !status) return status;
  amqp_basic_properties_t wire{};
  // The library sends a property only when its flag is set, so each value below is paired with its
  // flag.
  wire._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  wire.content_type = amqp_cstring_bytes("text/plain");
  if (properties.persistent) {
    wire._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    wire.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  }
  FieldTable headers = header_table(properties.headers);
  if (!headers.empty()) {
    wire._flags |= AMQP_BASIC_HEADERS_FLAG;
    wire.headers = headers.table();
  }
  // Declared outside the block because wire.expiration points into it until the publish below.
  // AMQP carries the expiration as decimal text in milliseconds: 1500 ms is sent as "1500", and a
  // negative span as "0".
  std::string expiration;
  if (properties.expiration) {
    expiration = std::to_string(std::max<int64_t>(properties.expiration->count(), 0));
    wire._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    wire.expiration = bytes_of(expiration);
  }
  // The empty exchange name means the default exchange, which routes to the queue named by the
  // routing key. With `mandatory` off, a message for a missing queue is dropped without being
  // returned.
  return state_->sent(amqp_basic_publish(state_->connection, channel, amqp_empty_bytes, bytes_of(routing_key),
                                         /*mandatory=*/0, /*immediate=*/0, &wire, bytes_of(body)));
}

bool Connection::writable() const {
  if (!state_->alive) return false;
  pollfd poll_fd{amqp_get_sockfd(state_->connection), POLLOUT, 0};
  // A zero time-out makes this a question and not a wait.
  return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLOUT) != 0;
}

// On failure fd_ stays at -1, and wake() and drain() then do nothing.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::wake() const {
  const uint64_t one = 1;
  // The eventfd adds up the writes, so several wakes before the reader looks merge into one. If
  // the counter is full the write fails, but the descriptor is readable already, so no wake is
  // lost.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::drain() const {
  uint64_t count = 0;
  // One read takes the whole count and resets it: after three wakes a single drain is enough. With
  // nothing pending the read returns at once, because the descriptor is non-blocking.
  if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
}

// Waits for one event and returns it, or an empty one when time ran out, the wake descriptor fired
// or the socket became writable. The wake descriptor is polled but not read here; the caller has
// to drain it, or later waits return immediately.
Result<Incoming> Connection::next(std::chrono::milliseconds wait, int wake_fd, bool want_write) {
  State& s = *state_;
  if (!s.alive) return Error::transient("the connection is closed");
  // Lets the library reuse the memory of earlier frames. What was returned before stays valid,
  // because an Incoming holds copies.
  amqp_maybe_release_buffers(s.connection);
  // Bytes already read from the socket, or frames set aside during a round trip, do not make the
  // socket readable. Polling first would leave them lying there until more data came.
  if (!amqp_data_in_buffer(s.connection) && !amqp_frames_enqueued(s.connection)) {
    const short events = want_write ? POLLIN | POLLOUT : POLLIN;
    pollfd fds[2] = {{amqp_get_sockfd(s.connection), events, 0}, {wake_fd, POLLIN, 0}};
    // Whatever poll says, the call below runs: it is also where heartbeats are sent and checked.
    ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
  }
  timeval now_only{0, 0};
  amqp_envelope_t envelope;
  const amqp_rpc_reply_t reply = amqp_consume_message(s.connection, &envelope, &now_only, 0);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    Incoming incoming;
    incoming.kind = Incoming::Kind::delivery;
    incoming.channel = envelope.channel;
    // Body and headers are copied before the envelope is destroyed, which frees what they point
    // to.
    incoming.message = Message{text_of(envelope.message.body), envelope.delivery_tag, envelope.redelivered != 0,
                               headers_of(envelope.message.properties)};
    amqp_destroy_envelope(&envelope);
    return incoming;
  }
  if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return s.failure(kMainChannel, reply);
  if (reply.library_error == AMQP_STATUS_TIMEOUT) return Incoming{};
  // An unexpected state means only that the next frame is not a delivery, and other_frame reads
  // it. Any other library error ends the connection.
  if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE)
    return Error::transient(s.library_failed(reply.library_error));
  return s.other_frame();
}

// With `multiple` the ack settles every unsettled delivery on the channel up to and including the
// tag: tag 7 also settles 5 and 6 if they are still open.
Status Connection::ack(uint64_t delivery_tag, bool multiple) {
  if (Status status = state_->usable(kMainChannel); !status) return status;
  return state_->sent(amqp_basic_ack(state_->connection, kMainChannel, delivery_tag, multiple));
}

Status Connection::reject(uint64_t delivery_tag, bool requeue) {
  if (Status status = state_->usable(kMainChannel); !status) return status;
  return state_->sent(amqp_basic_reject(state_->connection, kMainChannel, delivery_tag, requeue));
}

// Asks the broker to end the subscription without waiting for its answer. Deliveries already on
// their way may still come out of next() and must be settled or left to return when the channel
// closes.
Status Connection::cancel(std::string_view consumer_tag) {
  if (Status status = state_->usable(kMainChannel); !status) return status;
  amqp_basic_cancel_t request{bytes_of(consumer_tag), /*nowait=*/0};
  return state_->sent(amqp_send_method(state_->connection, kMainChannel, AMQP_BASIC_CANCEL_METHOD, &request));
}

// Also answers for a connection that has been moved from, which has no state left, and for numbers
// beyond the array.
bool Connection::channel_open(uint16_t channel) const {
  return state_ && state_->alive && channel < std::size(state_->open) && state_->open[channel];
}

// Closes the open channels, then the connection, then frees the socket. Each farewell waits for
// its answer within the round-trip limit, so this can block. A second call finds nothing to do.
void Connection::close() {
  if (!state_ || state_->connection == nullptr) return;
  State& s = *state_;
  for (amqp_channel_t channel = kMainChannel; channel < std::size(s.open); ++channel) {
    // Tested for each channel, because a failed close clears `alive`; the remaining farewells are
    // then skipped and do not each wait on a dead connection.
    if (!s.alive || !s.open[channel]) continue;
    amqp_channel_close_t request{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
    (void)s.rpc_close(channel, AMQP_CHANNEL_CLOSE_METHOD, AMQP_CHANNEL_CLOSE_OK_METHOD, &request);
    s.open[channel] = false;
  }
  if (s.alive) {
    amqp_connection_close_t request{AMQP_REPLY_SUCCESS, amqp_cstring_bytes("kthxbai"), 0, 0};
    (void)s.rpc_close(0, AMQP_CONNECTION_CLOSE_METHOD, AMQP_CONNECTION_CLOSE_OK_METHOD, &request);
    s.alive = false;
  }
  s.destroy();
}

}  // namespace platform::amqp
