// The consumer: a subscription kept alive by a thread that alone owns the broker connection.

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.hpp"
#include "platform/core/log.hpp"

namespace platform::amqp {
namespace {

// The longest wait inside one turn of the connection thread. Acks and stop requests cut it
// short through the event descriptor; heartbeats are due every few seconds, far beyond it.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

std::string pause_text(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
  return fmt::format("{}ms", pause.count());
}

Result<Connection> subscribe(const ConsumerOptions& options) {
  auto connection = Connection::open(options.url);
  if (!connection) return Error{"Failed to connect to RabbitMQ: " + connection.error()};
  if (Status status = connection->open_channel(); !status) {
    return Error{"Failed to open a channel: " + status.error()};
  }
  auto queue = connection->declare_queue(options.queue);
  if (!queue) return Error{"Failed to declare a queue: " + queue.error()};
  if (Status status = connection->set_prefetch(options.prefetch); !status) {
    return Error{"Failed to register a consumer: " + status.error()};
  }
  if (auto tag = connection->consume(*queue); !tag) return Error{"Failed to register a consumer: " + tag.error()};
  return std::move(connection).value();
}

}  // namespace

struct Consumer::Shared {
  explicit Shared(ConsumerOptions consumer_options) : options(std::move(consumer_options)) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const ConsumerOptions options;
  int wake_fd = -1;
  std::thread io;

  std::mutex mutex;
  std::condition_variable changed;  // a delivery came, a session ended, or stop was asked
  std::deque<Delivery> ready;
  std::vector<uint64_t> acks;  // tags of the current session, not yet sent
  uint64_t session = 1;
  bool stopping = false;

  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  void drain_wake() const {
    uint64_t count = 0;
    if (wake_fd >= 0) (void)!::read(wake_fd, &count, sizeof count);
  }

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // True when stop was asked during the pause.
  bool pause_or_stop(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, pause, [&] { return stopping; });
  }

  void hand_over(Message message) {
    std::lock_guard lock(mutex);
    ready.push_back(Delivery{std::move(message.body), message.delivery_tag, session, message.redelivered});
    changed.notify_all();
  }

  Status send_acks(Connection& connection) {
    std::vector<uint64_t> tags;
    {
      std::lock_guard lock(mutex);
      tags.swap(acks);
    }
    for (const uint64_t tag : tags) {
      if (Status status = connection.ack(tag); !status) return status;
    }
    return Status::success();
  }

  // Deliveries not yet acked go back to the queue with the old channel, so the ones still
  // waiting here are dropped and the broker delivers them again on the next session.
  void end_session() {
    std::lock_guard lock(mutex);
    ++session;
    ready.clear();
    acks.clear();
    changed.notify_all();
  }

  std::optional<Connection> reconnect() {
    std::chrono::milliseconds pause = options.first_reconnect_pause;
    for (int attempt = 1;; ++attempt) {
      if (pause_or_stop(pause)) return std::nullopt;
      auto connection = subscribe(options);
      if (connection) {
        log::standard(
            fmt::format("Reconnected to RabbitMQ (attempt {}); consuming from {} again", attempt, options.queue));
        return std::move(connection).value();
      }
      pause = std::min(pause * 2, options.max_reconnect_pause);
      log::standard(fmt::format("Reconnect attempt {} failed: {}; next attempt in {}", attempt, connection.error(),
                                pause_text(pause)));
    }
  }

  // One turn of the connection thread: the pending acks out, then at most one delivery in.
  Result<std::optional<Message>> turn(Connection& connection) {
    if (Status acked = send_acks(connection); !acked) return Error{acked.error()};
    auto next = connection.next_delivery(kPollSlice, wake_fd);
    drain_wake();
    return next;
  }

  void run(Connection first) {
    std::optional<Connection> connection(std::move(first));
    while (!stop_requested()) {
      if (!connection) {
        connection = reconnect();
        continue;
      }
      auto next = turn(*connection);
      if (!next) {
        log::standard(fmt::format("Lost the connection to RabbitMQ: {}; reconnecting in {}", next.error(),
                                  pause_text(options.first_reconnect_pause)));
        connection.reset();  // closes what is still open
        end_session();
        continue;
      }
      if (*next) hand_over(std::move(**next));
    }
    if (connection) {
      (void)send_acks(*connection);
      connection->close();
    }
  }
};

Consumer::Consumer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Consumer>> Consumer::start(ConsumerOptions options) {
  auto shared = std::make_shared<Shared>(std::move(options));
  if (shared->wake_fd < 0) return Error{"Failed to register a consumer: cannot create an event descriptor"};
  auto connection = subscribe(shared->options);
  if (!connection) return Error{connection.error()};
  shared->io = std::thread(
      [raw = shared.get(), first = std::move(connection).value()]() mutable { raw->run(std::move(first)); });
  return std::unique_ptr<Consumer>(new Consumer(std::move(shared)));
}

Consumer::~Consumer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  shared_->wake();
  if (shared_->io.joinable()) shared_->io.join();
}

std::optional<Delivery> Consumer::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, wait, [&] { return shared_->stopping || !shared_->ready.empty(); });
  if (shared_->ready.empty()) return std::nullopt;
  Delivery delivery = std::move(shared_->ready.front());
  shared_->ready.pop_front();
  return delivery;
}

bool Consumer::ack(const Delivery& delivery) {
  {
    std::lock_guard lock(shared_->mutex);
    if (delivery.session != shared_->session) return false;
    shared_->acks.push_back(delivery.tag);
  }
  shared_->wake();
  return true;
}

bool Consumer::wait_while_current(const Delivery& delivery, std::chrono::milliseconds pause) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, pause, [&] { return shared_->stopping || shared_->session != delivery.session; });
  return !shared_->stopping && shared_->session == delivery.session;
}

}  // namespace platform::amqp
