// The publisher: one broker connection in confirm mode, owned by a thread of its own, onto which
// the calls of the io threads are pipelined.
//
// On the connection a call goes through three stages: waiting (taken from the callers, nothing
// sent yet), declaring (queue.declare sent on the declare channel, declare-ok awaited; the broker
// answers declarations in order) and confirming (basic.publish sent on the main channel, the
// confirmation awaited by sequence number). The caller keeps its own deadline; the thread finishes
// a call whose deadline has passed without telling anyone and publishes nothing for it that it
// has not published yet.

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/amqp/amqp.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/core/log.hpp"

namespace platform::amqp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest wait inside one turn of the publishing thread; calls and stop cut it short through
// the event descriptor.
constexpr auto kPollSlice = 100ms;
// Frames read in one turn before the thread looks at new calls again.
constexpr int kFramesPerTurn = 256;
// How long stop() lets the thread close politely once the calls in hand are done, before it
// breaks the socket under it.
constexpr auto kCloseGrace = 5s;

constexpr std::string_view kDeadlineText = "publish: no confirmation from the broker before the deadline";
constexpr std::string_view kRefusedText = "publish: the broker refused the message (basic.nack)";
constexpr std::string_view kStoppedText = "publish: the publisher is stopped";
constexpr std::string_view kTooManyText = "publish: too many messages waiting for the broker";

using OutcomeChannel = net::experimental::concurrent_channel<void(boost::system::error_code, Status)>;

// One publish call. The caller waits on `outcome`, a channel in its own coroutine frame; the
// publishing thread alone fills it, and only while the caller is still there: the channel belongs
// to the caller's io_context, which may be gone once the caller has left (given up at its
// deadline, or destroyed with its event loop) while the thread still holds the call.
struct Call {
  Call(OutcomeChannel& caller_outcome, QueueDeclaration declaration, std::string message_body,
       MessageProperties message_properties, Clock::time_point call_deadline)
      : queue(std::move(declaration)),
        body(std::move(message_body)),
        properties(std::move(message_properties)),
        deadline(call_deadline),
        outcome(&caller_outcome) {}

  const QueueDeclaration queue;
  const std::string body;
  const MessageProperties properties;
  const Clock::time_point deadline;
  std::mutex mutex;
  OutcomeChannel* outcome;  // guarded by mutex; null once the caller has left
  bool finished = false;    // publishing thread only
};

using CallPtr = std::shared_ptr<Call>;

// Held by the caller while it may take the outcome; leaving (in any way) detaches the channel.
class CallerPresence {
 public:
  explicit CallerPresence(CallPtr call) : call_(std::move(call)) {}
  ~CallerPresence() {
    std::lock_guard lock(call_->mutex);
    call_->outcome = nullptr;
  }
  CallerPresence(const CallerPresence&) = delete;
  CallerPresence& operator=(const CallerPresence&) = delete;

 private:
  CallPtr call_;
};

}  // namespace

struct Publisher::Shared {
  explicit Shared(PublisherOptions publisher_options) : options(std::move(publisher_options)) {}

  const PublisherOptions options;
  WakeSignal wake_signal;
  Breaker breaker;
  std::thread io;
  std::once_flag stopped;
  std::atomic<bool> is_connected{false};
  std::atomic<uint64_t> connections_opened{0};
  std::atomic<size_t> in_hand{0};  // calls accepted and not yet finished

  std::mutex mutex;
  std::condition_variable changed;  // the thread ended
  std::deque<CallPtr> incoming;     // accepted, not yet taken by the thread
  Clock::time_point latest_deadline{};
  bool stopping = false;
  bool ended = false;

  // The publishing thread's own state.
  std::deque<CallPtr> waiting;
  std::deque<CallPtr> declaring;
  std::map<uint64_t, CallPtr> confirming;
  uint64_t sequence = 0;  // publishes on the main channel since confirm.select

  Status accept(CallPtr call) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return Error::permanent(std::string(kStoppedText));
      if (in_hand >= options.max_calls_in_hand) return Error::transient(std::string(kTooManyText));
      ++in_hand;
      latest_deadline = std::max(latest_deadline, call->deadline);
      incoming.push_back(std::move(call));
    }
    wake();
    return Status::success();
  }

  void wake() const { wake_signal.wake(); }
  void drain_wake() const { wake_signal.drain(); }

  // An outcome for a caller that has left goes nowhere.
  void finish(Call& call, Status status) {
    if (call.finished) return;
    call.finished = true;
    {
      std::lock_guard lock(call.mutex);
      if (call.outcome != nullptr) call.outcome->try_send(boost::system::error_code(), std::move(status));
    }
    --in_hand;
  }

  // Moves the new calls to `waiting`; true once stop was asked.
  bool take_incoming() {
    std::lock_guard lock(mutex);
    for (CallPtr& call : incoming) waiting.push_back(std::move(call));
    incoming.clear();
    return stopping;
  }

  // Calls whose callers have given up. A declaring one keeps its place, since declare-oks are
  // matched by order.
  void expire(Clock::time_point now) {
    const auto expired = [&](const CallPtr& call) {
      if (call->deadline > now) return false;
      finish(*call, Error::transient(std::string(kDeadlineText)));
      return true;
    };
    std::erase_if(waiting, expired);
    std::erase_if(confirming, [&](const auto& entry) { return expired(entry.second); });
    for (const CallPtr& call : declaring) (void)expired(call);
  }

  bool calls_in_hand() const {
    return !waiting.empty() || !confirming.empty() ||
           std::any_of(declaring.begin(), declaring.end(), [](const CallPtr& call) { return !call->finished; });
  }

  // The declarations sent after a refused one, or on a lost connection, were never handled:
  // they go out again first, in their order.
  void declare_again() {
    std::erase_if(declaring, [](const CallPtr& call) { return call->finished; });
    waiting.insert(waiting.begin(), declaring.begin(), declaring.end());
    declaring.clear();
  }

  void fail_confirming(const Error& error) {
    for (auto& [number, call] : confirming) finish(*call, error);
    confirming.clear();
    sequence = 0;
  }

  Result<Connection> connect() {
    auto connection = Connection::open(options.url, &breaker);
    if (!connection) return connection.failure();
    if (Status status = connection->open_channel(kMainChannel); !status) return status.failure();
    if (Status status = connection->enable_confirms(kMainChannel); !status) return status.failure();
    if (Status status = connection->open_channel(kDeclareChannel); !status) return status.failure();
    return std::move(connection).value();
  }

  // Waits for a call or stop until `until`.
  void idle_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd wake_poll{wake_signal.fd(), POLLIN, 0};
    ::poll(&wake_poll, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
    drain_wake();
  }

  Status declared(Connection& connection, const std::string& queue_name) {
    if (declaring.empty()) return Status::success();
    CallPtr call = std::move(declaring.front());
    declaring.pop_front();
    if (call->finished) return Status::success();
    if (Status sent = connection.send_publish(kMainChannel, queue_name, call->body, call->properties); !sent) {
      waiting.push_front(std::move(call));  // the broker drops a message whose frames did not all arrive
      return sent;
    }
    confirming.emplace(++sequence, std::move(call));
    return Status::success();
  }

  void confirmed(uint64_t tag, bool multiple, bool ack) {
    const auto settle = [&](Call& call) {
      finish(call, ack ? Status::success() : Status(Error::transient(std::string(kRefusedText))));
    };
    if (!multiple) {
      if (const auto found = confirming.find(tag); found != confirming.end()) {
        settle(*found->second);
        confirming.erase(found);
      }
      return;
    }
    const auto end = confirming.upper_bound(tag);
    for (auto at = confirming.begin(); at != end; ++at) settle(*at->second);
    confirming.erase(confirming.begin(), end);
  }

  // The first declaration still waiting for its declare-ok is the one the broker refused.
  Status declaration_refused(Connection& connection, const Error& refusal) {
    if (!declaring.empty()) {
      finish(*declaring.front(), refusal);
      declaring.pop_front();
    }
    declare_again();
    return connection.open_channel(kDeclareChannel);
  }

  Status main_channel_closed(Connection& connection, const Error& closure) {
    fail_confirming(closure);
    if (Status opened = connection.open_channel(kMainChannel); !opened) return opened;
    return connection.enable_confirms(kMainChannel);
  }

  Status handle(Connection& connection, Incoming& incoming) {
    switch (incoming.kind) {
      case Incoming::Kind::declare_ok:
        if (incoming.channel == kDeclareChannel) return declared(connection, incoming.queue);
        break;
      case Incoming::Kind::ack:
      case Incoming::Kind::nack:
        if (incoming.channel == kMainChannel) {
          confirmed(incoming.tag, incoming.multiple, incoming.kind == Incoming::Kind::ack);
        }
        break;
      case Incoming::Kind::channel_closed:
        if (incoming.channel == kDeclareChannel) return declaration_refused(connection, incoming.closure);
        if (incoming.channel == kMainChannel) return main_channel_closed(connection, incoming.closure);
        break;
      default: break;
    }
    return Status::success();
  }

  // One turn: declarations out for the waiting calls while the socket takes them without
  // blocking, then what the broker sent.
  Status turn(Connection& connection) {
    while (!waiting.empty() && connection.writable()) {
      if (Status sent = connection.send_declare(kDeclareChannel, waiting.front()->queue); !sent) return sent;
      declaring.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    auto incoming = connection.next(kPollSlice, wake_signal.fd(), /*want_write=*/!waiting.empty());
    drain_wake();
    for (int frames = 1;; ++frames) {
      if (!incoming) return incoming.failure();
      if (incoming->kind == Incoming::Kind::nothing) return Status::success();
      if (Status handled = handle(connection, *incoming); !handled) return handled;
      if (frames == kFramesPerTurn) return Status::success();
      incoming = connection.next(0ms);
    }
  }

  void run() {
    std::optional<Connection> connection;
    std::chrono::milliseconds pause = options.first_reconnect_pause;
    Clock::time_point last_attempt = Clock::time_point::min();
    Clock::time_point next_attempt = Clock::now();
    bool outage_told = false;
    for (;;) {
      const bool stop = take_incoming();
      const Clock::time_point now = Clock::now();
      expire(now);
      if (stop && (!connection || !calls_in_hand())) break;
      if (!connection) {
        // A call in hand brings the next attempt forward, but never closer than the first pause.
        if (!waiting.empty()) next_attempt = std::min(next_attempt, last_attempt + options.first_reconnect_pause);
        if (now < next_attempt) {
          idle_until(waiting.empty() ? next_attempt : std::min(next_attempt, waiting.front()->deadline));
          continue;
        }
        last_attempt = now;
        auto made = connect();
        if (!made) {
          if (!outage_told) {
            log::standard(fmt::format("Cannot open the publishing connection to RabbitMQ: {}; retrying", made.error()));
            outage_told = true;
          }
          next_attempt = Clock::now() + pause;
          pause = std::min(pause * 2, options.max_reconnect_pause);
          continue;
        }
        connection = std::move(made).value();
        ++connections_opened;
        is_connected = true;
        if (outage_told) log::standard("Reconnected the publishing connection to RabbitMQ");
        outage_told = false;
        pause = options.first_reconnect_pause;
        continue;
      }
      if (Status turned = turn(*connection); !turned) {
        log::standard(fmt::format("Lost the publishing connection to RabbitMQ: {}; reconnecting", turned.error()));
        outage_told = true;
        is_connected = false;
        connection.reset();
        fail_confirming(Error::transient("publish: the connection to the broker was lost: " + turned.error()));
        declare_again();
        next_attempt = Clock::now() + pause;
        pause = std::min(pause * 2, options.max_reconnect_pause);
      }
    }
    for (const CallPtr& call : waiting) finish(*call, Error::permanent(std::string(kStoppedText)));
    waiting.clear();
    if (connection) connection->close();
    is_connected = false;
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

Publisher::Publisher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<Publisher>> Publisher::start(PublisherOptions options) {
  auto shared = std::make_shared<Shared>(std::move(options));
  if (shared->wake_signal.fd() < 0) return Error::transient("publisher: cannot create an event descriptor");
  shared->io = std::thread([raw = shared.get()] { raw->run(); });
  return std::unique_ptr<Publisher>(new Publisher(std::move(shared)));
}

Publisher::~Publisher() { stop(); }

void Publisher::stop() {
  Shared& shared = *shared_;
  std::call_once(shared.stopped, [&] {
    std::unique_lock lock(shared.mutex);
    shared.stopping = true;
    const Clock::time_point bound = std::max(Clock::now(), shared.latest_deadline) + kCloseGrace;
    shared.wake();
    const bool ended = shared.changed.wait_until(lock, bound, [&] { return shared.ended; });
    lock.unlock();
    if (!ended) shared.breaker.break_now();
    shared.io.join();
  });
}

net::awaitable<Status> Publisher::publish(QueueDeclaration queue, std::string body, MessageProperties properties) {
  auto executor = co_await net::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + shared_->options.confirm_deadline;
  OutcomeChannel outcome(executor, 1);
  auto call = std::make_shared<Call>(outcome, std::move(queue), std::move(body), std::move(properties), deadline);
  const CallerPresence present(call);  // ends before the channel does
  if (Status accepted = shared_->accept(call); !accepted) co_return accepted;

  // Whichever comes first: the outcome, or the deadline on this side.
  net::steady_timer timer(executor, deadline);
  auto [order, receive_error, status, timer_error] =
      co_await net::experimental::make_parallel_group(outcome.async_receive(net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)timer_error;
  if (order[0] == 0 && !receive_error) co_return status;
  co_return Error::transient(std::string(kDeadlineText));
}

bool Publisher::connected() const { return shared_->is_connected; }

uint64_t Publisher::reconnects() const {
  const uint64_t opened = shared_->connections_opened;
  return opened > 0 ? opened - 1 : 0;
}

size_t Publisher::calls_in_hand() const { return shared_->in_hand; }

}  // namespace platform::amqp
