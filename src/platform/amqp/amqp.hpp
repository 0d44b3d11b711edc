// AMQP 0-9-1 over rabbitmq-c: broker URLs, a long-lived publisher in confirm mode and a consumer
// that feeds coroutines.
//
// rabbitmq-c is blocking and not thread-safe, so each broker connection belongs to one thread of
// its own (the Publisher's, the Consumer's) that alone calls into rabbitmq-c and keeps its
// heartbeats flowing. Coroutines on the io threads talk to that thread through a queue and an
// event descriptor that wakes it; outcomes come back posted to the caller's executor, so a
// coroutine resumes where it was. Neither class starts io threads; stop or close them before the
// io_context their callers run on is destroyed.
//
// Connection: TCP (or TLS for "amqps", with certificate and host-name checks against the system's
// roots) with a 30 s connect limit, then the AMQP handshake with a 30 s limit: SASL PLAIN,
// heartbeat 10 s requested, locale "en_US", the capabilities "connection.blocked",
// "consumer_cancel_notify", "basic.nack" and "publisher_confirms". Every other broker round trip
// is bounded by 30 s. Closing sends channel.close (200) for every channel still open, then
// connection.close (200 "kthxbai").
//
// Failures are values: the texts are those an operator sees, e.g.
// "Failed to connect to RabbitMQ: dial tcp 127.0.0.1:5672: connect: connection refused" or
// "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - ...\"". An error
// the broker gave by closing the channel or the connection carries its reply code ("406") as the
// error's code. No text or log line ever carries the password of a URL.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.hpp"

namespace platform::amqp {

namespace net = boost::asio;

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

// Message headers: a small table of text and integer values. On the wire texts are long strings
// and integers signed 64-bit; in a delivery every integer kind reads as int64_t, and values of
// other kinds (arrays, tables, ...) are left out.
using HeaderValue = std::variant<std::string, int64_t>;
using Headers = std::map<std::string, HeaderValue, std::less<>>;

// QueueDeclaration and MessageProperties have constructors, so they are no aggregates: g++ 12
// destroys an aggregate built in place inside a co_await expression twice (as in
// `co_await publisher.publish({.name = q}, body)`), and these are often built right there.

// A queue.declare that is neither passive, exclusive nor auto-deleted and waits for declare-ok.
// The default is the plain transient queue: not durable, no arguments. The broker refuses a
// declaration whose attributes differ from an existing queue's (406, and it closes the channel).
struct QueueDeclaration {
  QueueDeclaration() = default;
  explicit QueueDeclaration(std::string queue_name) : name(std::move(queue_name)) {}

  std::string name;
  bool durable = false;
  std::optional<std::string> queue_type;                 // x-queue-type, e.g. "quorum"
  std::optional<std::chrono::milliseconds> message_ttl;  // x-message-ttl
  std::optional<std::string> dead_letter_exchange;       // x-dead-letter-exchange ("" is the default)
  std::optional<std::string> dead_letter_routing_key;    // x-dead-letter-routing-key
  std::optional<std::string> dead_letter_strategy;       // x-dead-letter-strategy (quorum: "at-least-once")
  std::optional<std::string> overflow;                   // x-overflow, e.g. "reject-publish"
};

// What a message carries besides its body. Every message has content type "text/plain"; with
// the defaults that is its only property.
struct MessageProperties {
  MessageProperties() = default;

  bool persistent = false;                              // delivery mode 2
  Headers headers;                                      // sent only when not empty
  std::optional<std::chrono::milliseconds> expiration;  // per-message time to live
};

struct PublisherOptions {
  Url url;
  // How long a call waits for the broker's confirmation, from the moment it is made.
  std::chrono::milliseconds confirm_deadline{std::chrono::seconds(5)};
  // Calls accepted and not yet finished; one more fails at once.
  size_t max_calls_in_hand = 1024;
  std::chrono::milliseconds first_reconnect_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds max_reconnect_pause{std::chrono::seconds(30)};
};

// One long-lived broker connection for publishing, in confirm mode, owned by a thread of its own.
// Every call declares its queue and then publishes on the default exchange with the queue's name
// as routing key; calls are pipelined, so many may wait for their confirmations at once.
// Declarations go on a channel of their own: a declaration the broker refuses closes only that
// channel, fails only its own call, and the channel is opened again for the next calls. A lost
// connection is made again with a growing pause, writing one standard-logger line when an outage
// begins and one when it ends;
// while calls wait, an attempt is made at least every first pause, each call within its own
// deadline. No connection is opened per call.
class Publisher {
 public:
  // Starts the publishing thread, which connects in the background; fails only when the thread's
  // wake-up descriptor cannot be made.
  static Result<std::unique_ptr<Publisher>> start(PublisherOptions options);

  ~Publisher();  // stop()
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Declares the queue and publishes the body; success once the broker has confirmed the message
  // (basic.ack). Fails with the broker's text for a refused declaration, "publish: the broker
  // refused the message (basic.nack)", a lost connection or channel, a stopped publisher, too
  // many calls in hand (at once), or "publish: no confirmation from the broker before the
  // deadline" when the deadline passes first: measured here, whatever the publishing thread is
  // stuck in. An outcome that comes after the deadline is dropped. Call it from any coroutine;
  // it resumes on the caller's executor.
  net::awaitable<Status> publish(QueueDeclaration queue, std::string body, MessageProperties properties = {});

  // Takes no more calls, finishes those in hand (each bounded by its deadline; without a
  // connection they fail at once), closes the channels, then the connection, and joins the
  // thread. Blocks the calling thread: 5 s past the last deadline it breaks the socket under a
  // thread still stuck in a handshake or a close. Any thread; idempotent.
  void stop();

  bool connected() const;
  // Connections opened after the first one.
  uint64_t reconnects() const;
  // Calls accepted and not yet finished by the publishing thread.
  size_t calls_in_hand() const;

  struct Shared;

 private:
  explicit Publisher(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

struct ConsumerOptions {
  Url url;
  QueueDeclaration queue;
  // Deliveries the broker sends before any is settled; at least 1.
  uint16_t prefetch = 16;
  std::chrono::milliseconds first_reconnect_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds max_reconnect_pause{std::chrono::seconds(30)};
};

struct Delivery {
  std::string body;
  uint64_t tag = 0;
  uint64_t session = 0;  // the connection that brought it, counted from 1
  bool redelivered = false;
  Headers headers;
};

// A subscription with manual acknowledgement, kept alive by a thread that alone owns the broker
// connection: it keeps the heartbeats flowing, sends the settlements that callers ask for and,
// when the connection or the channel ends (or the broker cancels the subscription), reconnects
// with a growing pause, writing one standard-logger line per lost connection, one for the first
// attempt that fails, and one when it is subscribed again.
//
// Each delivery belongs to the session (connection) that brought it. A delivery is settled only
// when a caller says so: acks the thread batches with `multiple` over the settled deliveries at
// the front of the session's unsettled ones, the rest one by one, none twice. A settlement for a
// delivery of an ended session is dropped, since delivery tags belong to their channel and the
// broker delivers such a message again.
class Consumer {
 public:
  // Connects, opens the channel, declares the queue, sets the prefetch and subscribes, all on
  // the calling thread; then starts the connection thread. Deliveries are handed to coroutines
  // through `executor`'s context. The error names the failed step: "Failed to connect to
  // RabbitMQ", "Failed to open a channel", "Failed to declare a queue" or "Failed to register a
  // consumer", then ": " and the client text. The connection is closed before the error is
  // returned.
  static Result<std::unique_ptr<Consumer>> start(net::any_io_executor executor, ConsumerOptions options);

  ~Consumer();  // close()
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next delivery, in the order the broker sent them; waits across reconnects. Nothing once
  // the consumer is cancelled or closed. Several coroutines may wait at once; each delivery goes
  // to one of them.
  net::awaitable<std::optional<Delivery>> next();

  // Settles the delivery: ack, or reject (the broker requeues it or dead-letters it). False, and
  // nothing sent, when the delivery's session has ended. Any thread.
  bool ack(const Delivery& delivery);
  bool reject(const Delivery& delivery, bool requeue);
  // True while the delivery's session is the current one. Any thread.
  bool current(const Delivery& delivery) const;

  // Stops taking new deliveries (basic.cancel): deliveries not yet handed to a caller go back to
  // the queue, next() gives nothing from now on, and the consumer no longer reconnects. Those in
  // callers' hands may still be settled. Any thread.
  void cancel();
  // Sends the settlements asked for, closes the channel, then the connection, and joins the
  // thread; unsettled deliveries go back to the queue. Blocks the calling thread; idempotent.
  void close();

  // Takes nothing for a while, keeping the connection: basic.cancel, then the deliveries not yet
  // handed to a caller go back to the queue (in their order there); next() waits until resume().
  // Those in callers' hands may still be settled. A reconnect meanwhile does not take up the
  // subscription. Any thread.
  void pause();
  // Subscribes again after pause(). Any thread.
  void resume();

  bool connected() const;
  // Connections opened after the first one.
  uint64_t reconnects() const;

  struct Shared;

 private:
  explicit Consumer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::amqp
