// Inside the amqp module: one blocking broker connection over rabbitmq-c, for the one thread that
// owns it (the Publisher's or the Consumer's thread; the module's tests). rabbitmq-c services
// heartbeats only inside its own calls, so a connection left uncalled for a while is dropped by
// the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"

namespace platform::amqp {

// Deliveries, subscriptions and publishes.
inline constexpr uint16_t kMainChannel = 1;
// The publisher's queue declarations, so that a refused one does not close the channel on which
// earlier messages wait for their confirmations.
inline constexpr uint16_t kDeclareChannel = 2;

// Lets one thread end another's blocking connect, handshake or round trip at once: it shuts the
// watched socket down. Sticky: a socket watched after break_now() is shut down at once.
class Breaker {
 public:
  void watch(int fd);
  void unwatch();  // before the socket is closed, so that a reused number is never touched
  void break_now();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool broken_ = false;
};

// Wakes the thread that owns a connection while it waits in Connection::next(): an eventfd that
// other threads write to and the owner drains. fd() is -1 when it could not be made.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }
  void wake() const;   // any thread
  void drain() const;  // the owning thread, once woken

 private:
  int fd_ = -1;
};

struct Message {
  std::string body;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  Headers headers;
};

// One thing the broker sent, as the owning thread cares about it.
struct Incoming {
  enum class Kind {
    nothing,         // nothing came in time (or something of no interest)
    delivery,        // basic.deliver with its content: `message`
    declare_ok,      // queue.declare-ok on `channel`: `queue`
    ack,             // basic.ack up to `tag` (`multiple`)
    nack,            // basic.nack up to `tag` (`multiple`)
    channel_closed,  // the broker closed `channel` (close-ok already sent): `closure`
    cancelled,       // the broker cancelled the subscription
  };
  Kind kind = Kind::nothing;
  uint16_t channel = 0;
  uint64_t tag = 0;
  bool multiple = false;
  std::string queue;
  Error closure{ErrorKind::permanent, {}};
  Message message;
};

class Connection {
 public:
  // Connects and logs in. The error is the client text alone (no step message). With a breaker,
  // its socket is watched from the moment it exists until it is closed.
  static Result<Connection> open(const Url& url, Breaker* breaker = nullptr);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // close()

  Status open_channel(uint16_t channel = kMainChannel);
  // Declares on the main channel and waits for declare-ok; returns the name the broker gave back.
  Result<std::string> declare_queue(const QueueDeclaration& queue);
  Status set_prefetch(uint16_t count);
  // Subscribes on the main channel with manual acknowledgement; returns the consumer tag.
  Result<std::string> consume(std::string_view queue);
  // Puts the channel in confirm mode.
  Status enable_confirms(uint16_t channel = kMainChannel);

  // Publishes on the main channel with content type "text/plain" as its only property. In
  // confirm mode waits for the confirmation until `deadline`; a nack, a closed channel or the
  // deadline passing is an error. Writing the frames is not cut short by the deadline.
  Status publish(std::string_view routing_key, std::string_view body, std::chrono::steady_clock::time_point deadline);

  // Sending without waiting for the reply, for a pipeline: the reply comes through next().
  Status send_declare(uint16_t channel, const QueueDeclaration& queue);
  Status send_publish(uint16_t channel, std::string_view routing_key, std::string_view body,
                      const MessageProperties& properties);
  // The socket takes more bytes without blocking.
  bool writable() const;

  // Waits up to `wait` for what the broker sends next, returning early with nothing when
  // `wake_fd` (if not -1) becomes readable, or (with `want_write`) when the socket becomes
  // writable. An error means the connection has ended.
  Result<Incoming> next(std::chrono::milliseconds wait, int wake_fd = -1, bool want_write = false);

  Status ack(uint64_t delivery_tag, bool multiple);
  Status reject(uint64_t delivery_tag, bool requeue);
  // basic.cancel on the main channel; its cancel-ok comes through next() as nothing.
  Status cancel(std::string_view consumer_tag);

  bool channel_open(uint16_t channel) const;

  // channel.close for every channel still open, connection.close "kthxbai", then the socket.
  // Idempotent.
  void close();

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::amqp
