// The consumer against the real broker of scripts/services: its start-up steps, deliveries handed
// to coroutines, settlements on the wire, reconnects, cancel and close.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "support/io_threads.hpp"
#include "amqp/tcp_proxy.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/ports.hpp"
#include "support/servers.hpp"
#include "support/captured.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using amqp_test::broker_url;
using testing_support::IoThreads;
using amqp_test::RawBroker;
using amqp_test::unique_queue;
using platform::amqp::Consumer;
using platform::amqp::ConsumerOptions;
using platform::amqp::Delivery;
using platform::amqp::Url;
using testing_support::closed_port;
using testing_support::wait_until;

// Takes deliveries one at a time from the test's thread. A next() still waiting when the test
// stops looking is kept for the following take, so that no delivery goes to a waiter nobody reads.
class Taker {
 public:
  // Both are kept by reference, so the threads and the consumer must outlive the taker.
  Taker(IoThreads& io, Consumer& consumer) : io_(io), consumer_(consumer) {}

  // A timeout and an ended stream both come back empty here; ended() is the call that tells them
  // apart.
  std::optional<Delivery> take(std::chrono::milliseconds limit) {
    auto next = wait(limit);
    return next ? *next : std::nullopt;
  }

  // next() gave nothing within the limit: the stream has ended.
  bool ended(std::chrono::milliseconds limit) {
    auto next = wait(limit);
    // The outer optional says whether next() finished in time, the inner one whether it gave a
    // delivery. A timeout therefore counts as not ended.
    return next && !next->has_value();
  }

 private:
  // Returns nothing on a timeout and leaves the future in place, so the following call goes on
  // waiting for the same next(). Meant for one thread at a time, since pending_ has no lock.
  std::optional<std::optional<Delivery>> wait(std::chrono::milliseconds limit) {
    // get() below leaves the future invalid, so a new next() is started only after the previous
    // one has been read.
    if (!pending_.valid()) pending_ = io_.spawn(consumer_.next());
    if (pending_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return pending_.get();
  }

  IoThreads& io_;
  Consumer& consumer_;
  // The one next() in flight, or an invalid future when none is.
  std::future<std::optional<Delivery>> pending_;
};

// Where a proxy leads.
Url through(const amqp_test::TcpProxy& proxy) {
  // Only the port is swapped. Host, login and vhost stay those of the broker, so the proxy has to
  // be reachable under the broker's host name.
  Url url = broker_url();
  url.port = proxy.port();
  return url;
}

// The tags that the client's basic.ack frames settled, in order; `twice` is set when a frame
// named a tag that an earlier one had settled already.
struct AckedTags {
  std::vector<uint64_t> tags;
  bool twice = false;
  size_t frames_with_multiple = 0;
};

// Replays the client's acks against the set of tags still open. With 1, 2, 3 and 4 delivered, an
// ack of 3 with the multiple bit settles 1, 2 and 3; a later ack of 2 finds its tag gone and sets
// `twice`.
AckedTags acked_tags(const std::string& client_stream, const std::vector<uint64_t>& delivered) {
  AckedTags acked;
  // The set is ordered, so the tags a multiple ack covers are a run from its beginning.
  std::set<uint64_t> open(delivered.begin(), delivered.end());
  for (const auto& frame : amqp_test::method_frames(client_stream)) {
    // Class 60, method 80 is basic.ack. Its arguments are an 8-byte tag and one byte of bits,
    // hence the size of 9.
    if (frame.class_id != 60 || frame.method_id != 80 || frame.arguments.size() != 9) continue;
    uint64_t tag = 0;
    // The tag is big-endian: six zero bytes, then 0, 1 would give 1, and a final pair 1, 2 gives 1
    // << 8 | 2 = 258.
    for (int i = 0; i < 8; ++i) tag = tag << 8 | static_cast<uint8_t>(frame.arguments[i]);
    const bool multiple = (frame.arguments[8] & 1) != 0;
    // A tag that is not among `delivered` sets this too, so the caller has to pass the tags of the
    // same channel.
    if (!open.contains(tag)) acked.twice = true;
    if (multiple) ++acked.frames_with_multiple;
    // A multiple ack walks from the lowest open tag up to its own. A single one starts at its tag
    // and stops after one step, or does nothing when find() gives end().
    for (auto at = multiple ? open.begin() : open.find(tag); at != open.end() && *at <= tag;) {
      acked.tags.push_back(*at);
      // erase() returns the following element, which keeps the iterator valid while the set
      // shrinks.
      at = open.erase(at);
      if (!multiple) break;
    }
  }
  return acked;
}

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER_SETTING("BROKER_URL"); }

  ConsumerOptions options(const std::string& queue, const Url& url) {
    ConsumerOptions o;
    o.url = url;
    o.queue.name = queue;
    // Short pauses keep the tests that cut the link quick, and the cap bounds how long a restored
    // link can go unnoticed between attempts.
    o.first_reconnect_pause = 50ms;
    o.max_reconnect_pause = 200ms;
    return o;
  }

  // Gives null when the start fails, so callers assert on the pointer before using it. EXPECT is
  // used here because ASSERT cannot return from a function with a result.
  std::unique_ptr<Consumer> start(const ConsumerOptions& o) {
    auto consumer = Consumer::start(io_.executor(), o);
    EXPECT_TRUE(consumer.ok()) << consumer.error();
    return consumer.ok() ? std::move(consumer).value() : nullptr;
  }

  std::unique_ptr<Consumer> start(const std::string& queue, const Url& url) { return start(options(queue, url)); }

  // As a fixture member it outlives the consumers, which are locals of the test bodies and run on
  // its executor.
  IoThreads io_;
};

TEST_F(ConsumerTest, DeclaringOverADurableQueueFailsWith406AndStillClosesPolitely) {
  const std::string queue = unique_queue("durable-clash");
  RawBroker raw;
  ASSERT_TRUE(raw.ok());
  // The consumer's options leave the queue non-durable, so its own declaration of this name
  // differs in exactly that argument.
  raw.declare(queue, /*durable=*/true);

  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto consumer = Consumer::start(io_.executor(), options(queue, through(proxy)));
  raw.remove(queue);
  ASSERT_FALSE(consumer.ok());
  // A prefix check again: the broker's text goes on after the queue name, and that remainder is
  // not fixed here.
  EXPECT_EQ(consumer.error().rfind("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
                                   "inequivalent arg 'durable' for queue '" +
                                       queue + "'",
                                   0),
            0u)
      << consumer.error();
  EXPECT_EQ(consumer.failure().code, "406");  // what decisions read, rather than the text

  // The broker closed the channel: the client answers close-ok and sends no channel.close of
  // its own, then closes the connection.
  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].class_id, 20);
  EXPECT_EQ(frames[frames.size() - 2].method_id, 41);
  EXPECT_EQ(frames.back().class_id, 10);
  EXPECT_EQ(frames.back().method_id, 50);
  EXPECT_NE(frames.back().arguments.find("kthxbai"), std::string::npos);
}

TEST_F(ConsumerTest, SetUpFailuresNameTheirStep) {
  Url url = broker_url();
  url.port = closed_port();
  // The connect fails before the queue is reached, so there is no queue to remove afterwards.
  auto refused = Consumer::start(io_.executor(), options(unique_queue("unused"), url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Failed to connect to RabbitMQ: dial tcp ", 0), 0u) << refused.error();
}

TEST_F(ConsumerTest, UnackedDeliveriesComeBackAndAckedOnesDoNot) {
  const std::string queue = unique_queue("redeliver");
  RawBroker raw;
  // Declared non-durable to match what the consumer will declare itself; otherwise its start would
  // fail with 406.
  raw.declare(queue, false);
  for (const char* body : {"one", "two", "three"}) raw.publish(queue, body);
  {
    auto consumer = start(queue, broker_url());
    ASSERT_TRUE(consumer);
    Taker taker(io_, *consumer);
    std::vector<Delivery> taken;
    for (int i = 0; i < 3; ++i) {
      auto delivery = taker.take(5s);
      ASSERT_TRUE(delivery.has_value());
      taken.push_back(*delivery);
    }
    EXPECT_EQ(taken[0].body, "one");
    EXPECT_EQ(taken[1].body, "two");
    EXPECT_EQ(taken[2].body, "three");
    EXPECT_FALSE(taken[0].redelivered);
    EXPECT_TRUE(consumer->ack(taken[0]));
    // The second delivery is skipped on purpose. If this ack settled everything up to its tag,
    // "two" would be lost instead of coming back in the next block.
    EXPECT_TRUE(consumer->ack(taken[2]));
  }  // "two" is left unacked when the consumer closes
  {
    auto consumer = start(queue, broker_url());
    ASSERT_TRUE(consumer);
    Taker taker(io_, *consumer);
    auto delivery = taker.take(5s);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "two");
    EXPECT_TRUE(delivery->redelivered);
    EXPECT_TRUE(consumer->ack(*delivery));
    // The wait shows that "one" and "three" are not delivered again behind "two".
    EXPECT_FALSE(taker.take(300ms).has_value());
  }
  // Both consumers are gone by now, and an unsettled message would have returned to the queue, so
  // zero shows that the acks arrived.
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

TEST_F(ConsumerTest, NoMoreThanThePrefetchIsOutstanding) {
  const std::string queue = unique_queue("prefetch");
  RawBroker raw;
  raw.declare(queue, false);
  // Twenty messages are more than the 16 the consumer may hold, so four have to wait in the queue.
  for (int i = 0; i < 20; ++i) raw.publish(queue, "m" + std::to_string(i));
  auto consumer = start(queue, broker_url());
  ASSERT_TRUE(consumer);
  Taker taker(io_, *consumer);
  std::vector<Delivery> held;
  for (int i = 0; i < 16; ++i) {
    auto delivery = taker.take(5s);
    ASSERT_TRUE(delivery.has_value()) << i;
    EXPECT_EQ(delivery->body, "m" + std::to_string(i));
    // Nothing is acked in this loop; the deliveries are kept so that the window fills up.
    held.push_back(*delivery);
  }
  // This take times out, but its next() stays pending in the taker and receives the message that
  // the ack below lets through.
  EXPECT_FALSE(taker.take(500ms).has_value()) << "more than 16 deliveries outstanding";
  // One ack frees one place: 15 remain outstanding and the broker may send m16.
  ASSERT_TRUE(consumer->ack(held.front()));
  auto next = taker.take(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "m16");
  // The consumer goes before the queue. Removing the queue under a live subscription would make
  // the consumer declare it again.
  consumer.reset();
  raw.remove(queue);
}

TEST_F(ConsumerTest, DeliveriesReachWaitingCoroutinesWithTheirHeaders) {
  const std::string queue = unique_queue("coroutines");
  RawBroker raw;
  raw.declare(queue, false);
  raw.publish_with_headers(queue, "with headers", "origin", "api", "x-retries", 3);
  auto consumer = start(queue, broker_url());
  ASSERT_TRUE(consumer);
  {
    // The taker lives in its own block and leaves no next() waiting, which would otherwise swallow
    // one of the messages meant for the coroutines below.
    Taker taker(io_, *consumer);
    auto delivery = taker.take(5s);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "with headers");
    // The integer published as 3 has to come back as an int64_t, because the header value's type
    // is part of the comparison.
    EXPECT_EQ(delivery->headers, (platform::amqp::Headers{{"origin", "api"}, {"x-retries", int64_t{3}}}));
    EXPECT_TRUE(consumer->ack(*delivery));
  }

  // Several coroutines wait at once; each delivery reaches exactly one of them.
  struct Collected {
    std::mutex mutex;
    std::vector<std::string> bodies;
  } collected;
  // The state comes in as arguments rather than captures: a coroutine's frame keeps its
  // parameters, but not the captures of the lambda that made it.
  const auto take_all = [](Consumer& consumer, Collected& collected) -> platform::amqp::net::awaitable<int> {
    int taken = 0;
    while (auto delivery = co_await consumer.next()) {
      {
        // The lock covers only the push and is released before the ack and the next co_await, so
        // no coroutine is suspended while holding it.
        std::lock_guard lock(collected.mutex);
        collected.bodies.push_back(delivery->body);
      }
      consumer.ack(*delivery);
      ++taken;
    }
    co_return taken;
  };
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(io_.spawn(take_all(*consumer, collected)));
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) raw.publish(queue, "c" + std::to_string(i));
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(collected.mutex);
        return collected.bodies.size() == kMessages;
      },
      20s));
  consumer.reset();  // the waiters' next() gives nothing
  int total = 0;
  for (auto& waiter : waiters) {
    // The futures are ready only once the coroutines have returned, so afterwards `collected` can
    // be read without its lock.
    auto taken = testing_support::within(waiter, 10s);
    ASSERT_TRUE(taken.has_value()) << "a waiter did not end with the consumer";
    total += *taken;
  }
  EXPECT_EQ(total, kMessages);
  std::set<std::string> distinct(collected.bodies.begin(), collected.bodies.end());
  // The total alone would also fit one message lost and another delivered twice; 60 distinct
  // bodies rule that out.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(raw.count(queue), 0u) << "an ack was lost";
  raw.remove(queue);
}

TEST_F(ConsumerTest, AcksSettleExactlyWhatWasAckedAndTheRestComesBackAfterACut) {
  const std::string queue = unique_queue("settle");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  RawBroker raw;
  raw.declare(queue, false);
  for (int i = 1; i <= 10; ++i) raw.publish(queue, "s" + std::to_string(i));
  auto consumer = start(queue, through(proxy));
  ASSERT_TRUE(consumer);
  Taker taker(io_, *consumer);
  std::vector<Delivery> taken;
  // Ten is below the prefetch of 16, so the deliveries can all be in hand before the first ack.
  for (int i = 0; i < 10; ++i) {
    auto delivery = taker.take(5s);
    ASSERT_TRUE(delivery.has_value()) << i;
    taken.push_back(*delivery);
  }
  std::vector<uint64_t> delivered;
  for (const Delivery& delivery : taken) delivered.push_back(delivery.tag);

  // A run at the front, two behind deliveries still in hand, and one ack asked for twice.
  for (const int i : {0, 1, 2, 4, 7, 1}) EXPECT_TRUE(consumer->ack(taken[i]));
  const std::vector<uint64_t> expected = {taken[0].tag, taken[1].tag, taken[2].tag, taken[4].tag, taken[7].tag};
  AckedTags acked;
  EXPECT_TRUE(wait_until(
      [&] {
        // Connection 0 is the first one through the proxy. Its whole recorded stream is parsed
        // afresh on each poll, so the result replaces the earlier one instead of adding to it.
        acked = acked_tags(proxy.client_bytes(0), delivered);
        // With >= an ack too many ends the wait as well and then fails the comparison below,
        // rather than running into the time limit.
        return acked.tags.size() >= expected.size();
      },
      10s));
  std::vector<uint64_t> settled = acked.tags;
  // The order in which the acks went out is not checked, only which tags they settled. `expected`
  // is already in delivery order, which is ascending.
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, expected);
  EXPECT_FALSE(acked.twice) << "a tag was acked twice";

  // The unacked ones come back on the new connection, and nothing else does.
  proxy.cut_all();
  std::set<std::string> again;
  // Ten delivered less five acked leaves five to come back.
  for (int i = 0; i < 5; ++i) {
    auto delivery = taker.take(10s);
    ASSERT_TRUE(delivery.has_value()) << "only " << i << " came back";
    EXPECT_TRUE(delivery->redelivered);
    // Tags start again at 1 on a new channel, so the old number could name a different message
    // there. The consumer has to refuse it by its channel, not by its value.
    EXPECT_FALSE(consumer->ack(taken[3])) << "an ack with a tag of the old channel was accepted";
    again.insert(delivery->body);
    EXPECT_TRUE(consumer->ack(*delivery));
  }
  // Indexes 3, 5, 6, 8 and 9 were not acked, and index i holds the body s(i+1).
  EXPECT_EQ(again, (std::set<std::string>{"s4", "s6", "s7", "s9", "s10"}));
  EXPECT_FALSE(taker.take(500ms).has_value());
  consumer.reset();
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

TEST_F(ConsumerTest, RejectedMessagesAreDeadLetteredOrRequeued) {
  const std::string queue = unique_queue("rejecting");
  const std::string dead = unique_queue("dead-letters");
  RawBroker raw;
  // The consumer declares only its own queue, so the one that receives the dead letters has to be
  // made first.
  raw.declare(dead, false);
  ConsumerOptions o = options(queue, broker_url());
  o.queue.dead_letter_exchange = "";
  o.queue.dead_letter_routing_key = dead;
  auto consumer = start(o);
  ASSERT_TRUE(consumer);
  // Published only after the start, since the consumer's declaration creates this queue with its
  // dead-letter arguments. A plain declaration beforehand would clash with it.
  raw.publish(queue, "bad");
  raw.publish(queue, "again");
  Taker taker(io_, *consumer);
  auto bad = taker.take(5s);
  // Both are taken before either is settled, so the later "again" can only be the requeued copy.
  auto again = taker.take(5s);
  ASSERT_TRUE(bad.has_value() && again.has_value());
  EXPECT_EQ(bad->body, "bad");
  EXPECT_TRUE(consumer->reject(*bad, /*requeue=*/false));
  EXPECT_TRUE(consumer->reject(*again, /*requeue=*/true));
  auto back = taker.take(5s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->body, "again");
  EXPECT_TRUE(back->redelivered);
  EXPECT_TRUE(consumer->ack(*back));

  // The broker moves a rejected message on its own time, so the test polls instead of reading at
  // once.
  EXPECT_TRUE(wait_until([&] { return raw.count(dead) == 1; }, 10s));
  auto dead_letter = raw.get(dead);
  ASSERT_TRUE(dead_letter.has_value());
  EXPECT_EQ(dead_letter->body, "bad");
  consumer.reset();
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
  raw.remove(dead);
}

TEST_F(ConsumerTest, CancelStopsNewDeliveriesAndHandsBackTheUntaken) {
  const std::string queue = unique_queue("cancel");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  RawBroker raw;
  raw.declare(queue, false);
  for (int i = 1; i <= 5; ++i) raw.publish(queue, "k" + std::to_string(i));
  auto consumer = start(queue, through(proxy));
  ASSERT_TRUE(consumer);
  Taker taker(io_, *consumer);
  auto first = taker.take(5s);
  // Two are taken and three are not. Those three may already be with the client, and they are what
  // cancel() has to give back.
  auto second = taker.take(5s);
  ASSERT_TRUE(first.has_value() && second.has_value());

  consumer->cancel();
  EXPECT_TRUE(taker.ended(5s)) << "next() still gave a delivery after cancel()";
  raw.publish(queue, "k6");
  raw.publish(queue, "k7");
  // The three never taken and the two new ones wait in the queue.
  EXPECT_TRUE(wait_until([&] { return raw.count(queue) == 5; }, 10s)) << raw.count(queue);
  // Cancelling ends the subscription but not the channel, so deliveries already handed out can
  // still be settled.
  EXPECT_TRUE(consumer->ack(*first));
  EXPECT_TRUE(consumer->ack(*second));
  consumer.reset();
  // Still five after the close: had the two acks been lost, k1 and k2 would have returned and made
  // it seven.
  EXPECT_EQ(raw.count(queue), 5u);

  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) {
    return f.class_id == 60 && f.method_id == 30;
  })) << "no basic.cancel";
  // Guards the index below, because size() - 2 would wrap around for a shorter list.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].class_id, 20);  // channel.close
  EXPECT_EQ(frames[frames.size() - 2].method_id, 40);
  EXPECT_EQ(frames.back().class_id, 10);  // connection.close
  EXPECT_EQ(frames.back().method_id, 50);
  raw.remove(queue);
}

// While paused the consumer holds nothing it has not handed out: the untaken deliveries, and one
// handed back by its taker, wait in the queue in their order, and resume() delivers them again.
TEST_F(ConsumerTest, PauseHandsBackTheUntakenInOrderAndResumeDeliversThemAgain) {
  const std::string queue = unique_queue("pause");
  RawBroker raw;
  raw.declare(queue, false);
  for (int i = 1; i <= 6; ++i) raw.publish(queue, "p" + std::to_string(i));
  auto consumer = start(queue, broker_url());
  ASSERT_TRUE(consumer);
  Taker taker(io_, *consumer);
  auto first = taker.take(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "p1");

  consumer->pause();
  // Six published less the one in hand gives five ready.
  EXPECT_TRUE(wait_until([&] { return raw.count(queue) == 5; }, 10s)) << raw.count(queue) << " ready";
  // The delivery taken before the pause can still be handed back: five ready, this one and p7 make
  // seven.
  EXPECT_TRUE(consumer->reject(*first, /*requeue=*/true));
  raw.publish(queue, "p7");
  EXPECT_TRUE(wait_until([&] { return raw.count(queue) == 7; }, 10s)) << raw.count(queue) << " ready";
  // The next() left waiting here receives p1 once the consumer resumes, so the loop below starts
  // with it.
  EXPECT_FALSE(taker.take(300ms).has_value()) << "a delivery while paused";
  EXPECT_EQ(raw.count(queue), 7u);

  consumer->resume();
  for (int i = 1; i <= 7; ++i) {
    auto delivery = taker.take(5s);
    ASSERT_TRUE(delivery.has_value()) << i;
    // p1 was handed back after the others and still comes first, because the broker puts a
    // requeued message back at its old position where it can.
    EXPECT_EQ(delivery->body, "p" + std::to_string(i));
    EXPECT_TRUE(consumer->ack(*delivery));
  }
  consumer.reset();
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

TEST_F(ConsumerTest, ALostConnectionIsReplacedAndStaleAcksAreDropped) {
  const std::string queue = unique_queue("reconnect");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  RawBroker raw;
  raw.declare(queue, false);
  raw.publish(queue, "before the cut");

  auto consumer = start(queue, through(proxy));
  ASSERT_TRUE(consumer);
  EXPECT_TRUE(consumer->connected());
  // The first connection does not count as a reconnect.
  EXPECT_EQ(consumer->reconnects(), 0u);
  Taker taker(io_, *consumer);
  auto first = taker.take(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "before the cut");

  proxy.cut_all();
  // The cut is noticed on the consumer's side some time later, so the test waits until the
  // delivery is no longer current before trying the stale ack.
  EXPECT_TRUE(wait_until([&] { return !consumer->current(*first); }, 10s)) << "the lost connection went unnoticed";
  EXPECT_FALSE(consumer->ack(*first)) << "an ack with a tag of the old channel was accepted";

  // The longer limit leaves room for the reconnect pauses and the new subscription.
  auto again = taker.take(10s);
  ASSERT_TRUE(again.has_value()) << "no delivery after reconnecting";
  EXPECT_EQ(again->body, "before the cut");
  EXPECT_TRUE(again->redelivered);
  EXPECT_TRUE(consumer->ack(*again));
  EXPECT_TRUE(consumer->connected());
  EXPECT_EQ(consumer->reconnects(), 1u);

  raw.publish(queue, "after the cut");
  auto later = taker.take(5s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->body, "after the cut");
  EXPECT_TRUE(consumer->ack(*later));
  consumer.reset();
  EXPECT_GE(proxy.connections(), 2u);
  // Zero after the close means that neither message was still unsettled.
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

// A broker away for many attempts is one line when the connection goes, one for the first failed
// attempt, and one when the consumer is subscribed again; the attempts that fail alike say nothing.
TEST_F(ConsumerTest, AnOutageIsLoggedOnceEachWayHoweverManyAttemptsFail) {
  const std::string queue = unique_queue("outage");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto consumer = start(queue, through(proxy));
  ASSERT_TRUE(consumer);
  // Capturing starts once the consumer is up, so lines from its start do not enter the counts.
  testing_support::Captured log(STDERR_FILENO);
  // Refusing comes before the cut. The other way round, a quick attempt could get through and
  // there would be no outage.
  proxy.refuse();
  proxy.cut_all();
  // Attempts come at most 200 ms apart: let several of them fail.
  ASSERT_TRUE(wait_until([&] { return proxy.connections() == 1 && !consumer->connected(); }, 5s));
  // At pauses of at most 200 ms, 1500 ms leaves room for about seven attempts, enough to show a
  // line that is repeated per attempt.
  std::this_thread::sleep_for(1500ms);
  proxy.admit();
  ASSERT_TRUE(wait_until([&] { return consumer->connected(); }, 10s)) << "no reconnection after the outage";
  const std::string lines = log.stop();
  const auto count = [&](std::string_view text) {
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Lost the connection to RabbitMQ"), 1u) << lines;
  EXPECT_EQ(count("Reconnect attempt"), 1u) << lines;
  EXPECT_EQ(count("Reconnected to RabbitMQ"), 1u) << lines;
  // Attempts that failed do not count; the whole outage is one reconnect.
  EXPECT_EQ(consumer->reconnects(), 1u);
  consumer.reset();
  RawBroker().remove(queue);
}

TEST_F(ConsumerTest, ACancelledSubscriptionIsTakenUpAgain) {
  const std::string queue = unique_queue("cancelled");
  auto consumer = start(queue, broker_url());
  ASSERT_TRUE(consumer);
  {
    RawBroker raw;
    raw.remove(queue);  // the broker cancels the consumer
  }
  // Until the consumer has declared the queue again, messages to it are dropped by the broker,
  // so keep publishing until one comes through.
  RawBroker raw;
  Taker taker(io_, *consumer);
  std::optional<Delivery> delivery;
  // Up to 100 rounds of 100 ms give the consumer about ten seconds. The taker keeps one next()
  // across the rounds, so a delivery that arrives between two takes is not lost.
  for (int attempt = 0; attempt < 100 && !delivery; ++attempt) {
    raw.publish(queue, "after the cancel");
    delivery = taker.take(100ms);
  }
  ASSERT_TRUE(delivery.has_value()) << "the consumer did not subscribe again";
  EXPECT_EQ(delivery->body, "after the cancel");
  consumer.reset();
  // Several copies may have been published after the queue came back; the ones left over go with
  // the queue.
  raw.remove(queue);
}

// The connection thread sends heartbeats on its own while no caller calls in.
TEST_F(ConsumerTest, HeartbeatsFlowWhileNoCallerCallsIn) {
  const std::string queue = unique_queue("heartbeat");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto consumer = start(queue, through(proxy));
  ASSERT_TRUE(consumer);
  const auto heartbeat_sent = [&] {
    // Uses frames() because a heartbeat is not a method frame; its frame type is 8.
    const auto frames = amqp_test::frames(proxy.client_bytes(0));
    return std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return frame.type == 8; });
  };
  EXPECT_TRUE(wait_until(heartbeat_sent, 30s)) << "no heartbeat within three heartbeat intervals";
  EXPECT_TRUE(consumer->connected());
  consumer.reset();
  RawBroker raw;
  raw.remove(queue);
}

}  // namespace
