// The consumer: a subscription kept alive by a thread that alone owns the broker connection and
// hands each delivery to the coroutines waiting in next().

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/settlements.hpp"
#include "platform/core/log.hpp"

namespace platform::amqp {
namespace {

using namespace std::chrono_literals;

// The longest wait inside one turn of the connection thread. Settlements, cancel and close cut it
// short through the event descriptor; heartbeats are due every few seconds, far beyond it.
constexpr auto kPollSlice = 100ms;
// How long close() lets the thread finish politely before it breaks the socket under it (a
// reconnect stuck in a handshake, a broker that does not answer the close).
constexpr auto kCloseGrace = 5s;

using DeliveryChannel = net::experimental::concurrent_channel<void(boost::system::error_code, Delivery)>;

using Settlement = Settlements::Kind;

std::string pause_text(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
  return fmt::format("{}ms", pause.count());
}

struct Subscription {
  Connection connection;
  std::string consumer_tag;
};

Result<Subscription> subscribe(const ConsumerOptions& options, Breaker& breaker) {
  auto connection = Connection::open(options.url, &breaker);
  if (!connection) return connection.failure().in_context("Failed to connect to RabbitMQ: ");
  if (Status status = connection->open_channel(); !status) {
    return status.failure().in_context("Failed to open a channel: ");
  }
  auto queue = connection->declare_queue(options.queue);
  if (!queue) return queue.failure().in_context("Failed to declare a queue: ");
  if (Status status = connection->set_prefetch(options.prefetch); !status) {
    return status.failure().in_context("Failed to register a consumer: ");
  }
  auto tag = connection->consume(*queue);
  if (!tag) return tag.failure().in_context("Failed to register a consumer: ");
  return Subscription{std::move(connection).value(), std::move(tag).value()};
}

}  // namespace

struct Consumer::Shared {
  Shared(net::any_io_executor executor, ConsumerOptions consumer_options)
      : options(std::move(consumer_options)), deliveries(std::move(executor), options.prefetch) {}

  const ConsumerOptions options;
  WakeSignal wake_signal;
  // Holds up to a prefetch of deliveries that no caller has taken yet.
  DeliveryChannel deliveries;
  Breaker breaker;
  std::thread io;
  std::once_flag closed;
  std::atomic<bool> is_connected{true};
  std::atomic<uint64_t> reconnect_count{0};

  std::mutex mutex;
  std::condition_variable changed;                     // stop or cancel was asked, or the thread ended
  std::vector<std::pair<uint64_t, Settlement>> asked;  // of the current session, not yet taken by the thread
  uint64_t session = 1;                                // written by the thread only, under the mutex
  bool stopping = false;
  bool cancel_asked = false;
  bool pause_asked = false;
  bool ended = false;

  // The connection thread's own state.
  Settlements unsettled;          // of this session
  std::deque<Delivery> overflow;  // deliveries the channel had no room for, oldest first
  std::string consumer_tag;
  bool cancelled = false;
  bool paused = false;  // the subscription is cancelled until resume()

  void wake() const { wake_signal.wake(); }
  void drain_wake() const { wake_signal.drain(); }

  bool ask(const Delivery& delivery, Settlement settlement) {
    {
      std::lock_guard lock(mutex);
      if (delivery.session != session) return false;
      asked.emplace_back(delivery.tag, settlement);
    }
    wake();
    return true;
  }

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  bool cancel_requested() {
    std::lock_guard lock(mutex);
    return cancel_asked;
  }

  bool pause_requested() {
    std::lock_guard lock(mutex);
    return pause_asked;
  }

  // True when stop or cancel was asked during the pause.
  bool pause_or_stop(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, pause, [&] { return stopping || cancel_asked; });
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }

  Status send_settlements(Connection& connection) {
    std::vector<std::pair<uint64_t, Settlement>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(asked);
    }
    for (const auto& [tag, settlement] : taken) (void)unsettled.decide(tag, settlement);
    for (const Settlements::Wire& wire : unsettled.take_wire()) {
      Status sent = wire.kind == Settlement::ack ? connection.ack(wire.tag, wire.multiple)
                                                 : connection.reject(wire.tag, wire.kind == Settlement::requeue);
      if (!sent) return sent;
    }
    return Status::success();
  }

  // Under the mutex, so that cancel() finds in the channel all that was handed over. try_send
  // leaves its arguments untouched when the channel has no room.
  void hand_over() {
    std::lock_guard lock(mutex);
    if (cancel_asked || pause_asked) return;
    while (!overflow.empty() && deliveries.try_send(boost::system::error_code(), std::move(overflow.front()))) {
      overflow.pop_front();
    }
  }

  // The deliveries no caller has taken from the channel. Under the mutex.
  std::vector<Delivery> drain_channel() {
    std::vector<Delivery> drained;
    while (deliveries.try_receive(
        [&](boost::system::error_code, Delivery delivery) { drained.push_back(std::move(delivery)); })) {
    }
    return drained;
  }

  void received(Message message) {
    unsettled.delivered(message.delivery_tag);
    if (cancelled || paused) {
      (void)unsettled.decide(message.delivery_tag, Settlement::requeue);
      return;
    }
    overflow.push_back(Delivery{std::move(message.body), message.delivery_tag, session, message.redelivered,
                                std::move(message.headers)});
    hand_over();
  }

  // basic.cancel. cancel() has taken back what was in the channel; what is still here goes back
  // to the queue too, on the next turn.
  void cancel_subscription(Connection* connection) {
    cancelled = true;
    if (connection != nullptr && !paused) (void)connection->cancel(consumer_tag);
    requeue_overflow();
  }

  void requeue_overflow() {
    for (const Delivery& delivery : overflow) (void)unsettled.decide(delivery.tag, Settlement::requeue);
    overflow.clear();
  }

  // Cancels or takes up the subscription as pause() and resume() last asked. The cancel goes out
  // before the requeues that follow it in this turn, so that the broker does not hand them
  // straight back to this subscription.
  Status follow_pause(Connection& connection) {
    if (cancelled) return Status::success();
    const bool wanted = pause_requested();
    if (wanted && !paused) {
      paused = true;
      requeue_overflow();
      return connection.cancel(consumer_tag);
    }
    if (!wanted && paused) {
      auto tag = connection.consume(options.queue.name);
      if (!tag) return tag.failure();
      consumer_tag = std::move(tag).value();
      paused = false;
    }
    return Status::success();
  }

  // Deliveries not yet acked go back to the queue with the old channel, so the ones still
  // waiting here are dropped and the broker delivers them again on the next session.
  void end_session() {
    {
      std::lock_guard lock(mutex);
      ++session;
      asked.clear();
      (void)drain_channel();
    }
    unsettled.clear();
    overflow.clear();
  }

  std::optional<Connection> reconnect() {
    std::chrono::milliseconds pause = options.first_reconnect_pause;
    for (int attempt = 1;; ++attempt) {
      if (pause_or_stop(pause)) return std::nullopt;
      auto subscription = subscribe(options, breaker);
      if (subscription) {
        log::standard(
            fmt::format("Reconnected to RabbitMQ (attempt {}); consuming from {} again", attempt, options.queue.name));
        consumer_tag = std::move(subscription->consumer_tag);
        paused = false;  // subscribed again; a pause still asked for is followed on the next turn
        ++reconnect_count;
        is_connected = true;
        return std::move(subscription->connection);
      }
      pause = std::min(pause * 2, options.max_reconnect_pause);
      // An outage is told when it begins and when it ends, however many attempts it takes: only
      // the first failed attempt has a line, and the reconnection's line gives the count.
      if (attempt == 1) {
        log::standard(fmt::format("Reconnect attempt 1 failed: {}; trying again, at most {} apart",
                                  subscription.error(), pause_text(options.max_reconnect_pause)));
      }
    }
  }

  // One turn of the connection thread: the settlements out, then at most one thing in.
  Status turn(Connection& connection) {
    if (Status followed = follow_pause(connection); !followed) return followed;
    if (Status sent = send_settlements(connection); !sent) return sent;
    hand_over();
    auto incoming = connection.next(kPollSlice, wake_signal.fd());
    drain_wake();
    if (!incoming) return incoming.failure();
    switch (incoming->kind) {
      case Incoming::Kind::delivery: received(std::move(incoming->message)); break;
      case Incoming::Kind::channel_closed:
        if (incoming->channel == kMainChannel) return incoming->closure;
        break;
      case Incoming::Kind::cancelled: return Error::transient("the broker cancelled the subscription");
      default: break;
    }
    return Status::success();
  }

  void run(Subscription first) {
    consumer_tag = std::move(first.consumer_tag);
    std::optional<Connection> connection(std::move(first.connection));
    while (!stop_requested()) {
      if (!cancelled && cancel_requested()) cancel_subscription(connection ? &*connection : nullptr);
      if (!connection && cancelled) {
        wait_for_stop();
        break;
      }
      if (!connection) {
        connection = reconnect();
        continue;
      }
      if (Status turned = turn(*connection); !turned) {
        // A cancelled subscription is not taken up again.
        log::standard(cancelled ? fmt::format("Lost the connection to RabbitMQ: {}", turned.error())
                                : fmt::format("Lost the connection to RabbitMQ: {}; reconnecting in {}", turned.error(),
                                              pause_text(options.first_reconnect_pause)));
        is_connected = false;
        connection.reset();  // closes what is still open
        end_session();
      }
    }
    if (connection) {
      (void)send_settlements(*connection);
      connection->close();
    }
    is_connected = false;
    deliveries.close();
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

Consumer::Consumer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Consumer>> Consumer::start(net::any_io_executor executor, ConsumerOptions options) {
  options.prefetch = std::max<uint16_t>(options.prefetch, 1);
  auto shared = std::make_shared<Shared>(std::move(executor), std::move(options));
  if (shared->wake_signal.fd() < 0)
    return Error::transient("Failed to register a consumer: cannot create an event descriptor");
  auto subscription = subscribe(shared->options, shared->breaker);
  if (!subscription) return subscription.failure();
  shared->io = std::thread(
      [raw = shared.get(), first = std::move(subscription).value()]() mutable { raw->run(std::move(first)); });
  return std::unique_ptr<Consumer>(new Consumer(std::move(shared)));
}

Consumer::~Consumer() { close(); }

void Consumer::close() {
  Shared& shared = *shared_;
  std::call_once(shared.closed, [&] {
    std::unique_lock lock(shared.mutex);
    shared.stopping = true;
    shared.changed.notify_all();
    shared.wake();
    const bool ended = shared.changed.wait_for(lock, kCloseGrace, [&] { return shared.ended; });
    lock.unlock();
    if (!ended) shared.breaker.break_now();
    shared.io.join();
  });
}

net::awaitable<std::optional<Delivery>> Consumer::next() {
  auto [error, delivery] = co_await shared_->deliveries.async_receive(net::experimental::as_tuple(net::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::optional<Delivery>(std::move(delivery));
}

bool Consumer::ack(const Delivery& delivery) { return shared_->ask(delivery, Settlement::ack); }

bool Consumer::reject(const Delivery& delivery, bool requeue) {
  return shared_->ask(delivery, requeue ? Settlement::requeue : Settlement::drop);
}

bool Consumer::current(const Delivery& delivery) const {
  std::lock_guard lock(shared_->mutex);
  return delivery.session == shared_->session;
}

void Consumer::cancel() {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.mutex);
  if (shared.cancel_asked) return;
  shared.cancel_asked = true;
  // Every delivery in the channel belongs to the current session: the thread empties it under
  // this mutex when a session ends.
  for (const Delivery& delivery : shared.drain_channel()) shared.asked.emplace_back(delivery.tag, Settlement::requeue);
  shared.deliveries.close();
  shared.changed.notify_all();
  shared.wake();
}

void Consumer::pause() {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.mutex);
  if (shared.pause_asked || shared.cancel_asked) return;
  shared.pause_asked = true;
  // As in cancel(): what waits in the channel belongs to the current session.
  for (const Delivery& delivery : shared.drain_channel()) shared.asked.emplace_back(delivery.tag, Settlement::requeue);
  shared.wake();
}

void Consumer::resume() {
  Shared& shared = *shared_;
  {
    std::lock_guard lock(shared.mutex);
    shared.pause_asked = false;
  }
  shared.wake();
}

bool Consumer::connected() const { return shared_->is_connected; }

uint64_t Consumer::reconnects() const { return shared_->reconnect_count; }

}  // namespace platform::amqp
