// AMQP 0-9-1 over rabbitmq-c: broker URLs, a connection with one channel, queue declaration,
// publishing with broker confirmations, and a consumer that keeps its subscription alive.
//
// Connection: TCP (or TLS for "amqps", with certificate and host-name checks against the system's
// roots) with a 30 s connect limit, then the AMQP handshake with a 30 s limit: SASL PLAIN,
// heartbeat 10 s requested, locale "en_US", the capabilities "connection.blocked",
// "consumer_cancel_notify", "basic.nack" and "publisher_confirms". Every other broker round trip
// is bounded by 30 s. A Connection belongs to the thread that uses it: rabbitmq-c services
// heartbeats only inside its own calls, so a connection left uncalled for a while is dropped by
// the broker. Closing sends channel.close (200) when the channel is still open, then
// connection.close (200 "kthxbai").
//
// Consumer: sets up a subscription on the calling thread (connect, channel, declare, prefetch,
// consume with manual acknowledgement), then hands the connection to a thread of its own that
// alone calls into rabbitmq-c, keeps the heartbeats flowing, sends the acks that other threads
// ask for and, when the connection or the channel ends, reconnects with a growing pause (one
// standard-logger line per lost connection and per attempt). Deliveries are taken one at a time
// by any other thread. Each delivery belongs to the session (connection) that brought it; an ack
// for a delivery of an ended session is dropped, since delivery tags belong to their channel and
// the broker delivers such a message again.
//
// Failures are values: the texts are those an operator sees, e.g.
// "Failed to connect to RabbitMQ: dial tcp 127.0.0.1:5672: connect: connection refused" or
// "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - ...\"".
// No text ever carries the password of a URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace platform::amqp {

// The broker URL used when none is configured: the local machine, no user, no password.
inline constexpr std::string_view kDefaultUrl = "amqp://127.0.0.1:5672/";

struct Url {
  bool tls = false;  // scheme "amqps"
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 5672;
  std::string user;
  std::string password;
  std::string vhost = "/";

  // "host:port", with an IPv6 literal in brackets.
  std::string address() const;
};

// Reads an AMQP URI: "amqp[s]://[user[:password]@]host[:port][/vhost]". User, password, host and
// vhost are percent-decoded; the path "/" or an empty path names the vhost "/" and "%2f" is a
// slash; the ports default to 5672 (amqp) and 5671 (amqps); a query is ignored. The error text
// never repeats the URL.
Result<Url> parse_url(std::string_view text);

// The client error text for a reply code and reason: Exception (403) Reason: "..." with the
// reason quoted as a Go string literal (escapes for quotes, backslashes, control characters and
// bytes that are not UTF-8).
std::string exception_text(int code, std::string_view reason);

// The consumer tag for the given command path and per-process sequence number:
// "ctag-<command>-<n>", with a fixed name in place of the command when the tag would reach
// 256 characters.
std::string consumer_tag(std::string_view command, uint64_t sequence);

struct Message {
  std::string body;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
};

class Connection {
 public:
  // Connects and logs in. The error is the client text alone (no step message).
  static Result<Connection> open(const Url& url);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // close()

  Status open_channel();
  // Declares a queue that is neither passive, durable, auto-deleted nor exclusive, without
  // arguments; returns the name the broker gave back.
  Result<std::string> declare_queue(std::string_view name);
  Status set_prefetch(uint16_t count);
  // Subscribes with manual acknowledgement; returns the consumer tag.
  Result<std::string> consume(std::string_view queue);
  // Puts the channel in confirm mode: publish() then waits for the broker's ack.
  Status enable_confirms();
  // Publishes on the default exchange with content type "text/plain" and no other property.
  // In confirm mode waits for the ack until `deadline`; a nack, a closed channel or the deadline
  // passing is an error. Writing the frames is not cut short by the deadline.
  Status publish(std::string_view routing_key, std::string_view body, std::chrono::steady_clock::time_point deadline);

  // Waits up to `wait` for the next delivery, returning early with nothing when `wake_fd`
  // (if not -1) becomes readable. An error means the channel or the connection has ended.
  Result<std::optional<Message>> next_delivery(std::chrono::milliseconds wait, int wake_fd = -1);
  Status ack(uint64_t delivery_tag);

  // channel.close (when open), connection.close "kthxbai", then the socket. Idempotent.
  void close();

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ConsumerOptions {
  Url url;
  std::string queue;
  uint16_t prefetch = 16;
  std::chrono::milliseconds first_reconnect_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds max_reconnect_pause{std::chrono::seconds(30)};
};

struct Delivery {
  std::string body;
  uint64_t tag = 0;
  uint64_t session = 0;
  bool redelivered = false;
};

class Consumer {
 public:
  // Connects, opens the channel, declares the queue, sets the prefetch and subscribes, all on
  // the calling thread; then starts the connection thread. The error names the failed step:
  // "Failed to connect to RabbitMQ", "Failed to open a channel", "Failed to declare a queue" or
  // "Failed to register a consumer", then ": " and the client text. The connection is closed
  // before the error is returned.
  static Result<std::unique_ptr<Consumer>> start(ConsumerOptions options);

  // Stops the connection thread and closes the channel and the connection.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next delivery, waiting up to `wait`; nothing when none came in time. Any thread.
  std::optional<Delivery> take(std::chrono::milliseconds wait);
  // Asks the connection thread to ack the delivery. False (and nothing sent) when the
  // delivery's session has ended. Any thread.
  bool ack(const Delivery& delivery);
  // Waits for `pause`, or less when the delivery's session ends; true while it is still current.
  bool wait_while_current(const Delivery& delivery, std::chrono::milliseconds pause);

  struct Shared;

 private:
  explicit Consumer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::amqp
