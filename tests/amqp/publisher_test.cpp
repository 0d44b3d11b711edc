// The long-lived publisher against the real broker of scripts/services; a TCP proxy stands between
// them where a test cuts or stalls the link.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "support/captured.hpp"
#include "support/io_threads.hpp"
#include "amqp/tcp_proxy.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/amqp/connection.hpp"
#include "support/ports.hpp"
#include "support/servers.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using amqp_test::broker_url;
using testing_support::IoThreads;
using amqp_test::RawBroker;
using amqp_test::unique_queue;
using platform::Status;
using platform::amqp::MessageProperties;
using platform::amqp::Publisher;
using platform::amqp::PublisherOptions;
using platform::amqp::QueueDeclaration;
using platform::amqp::Url;
using testing_support::wait_until;
using Clock = std::chrono::steady_clock;

// Runs publish calls as coroutines on the fixture's threads and compares the status each caller
// gets with what the broker really holds. A call carries its queue declaration, is spawned into a
// future and awaited from the test's thread with a limit, and a raw client then counts or reads
// the messages. Where the link matters, a proxy made before the publisher records the client's
// bytes, stalls, or cuts the connection. This text is what a call reports when its deadline
// passes, whether the broker was silent, still in its handshake or unreachable.
constexpr std::string_view kDeadlineText = "publish: no confirmation from the broker before the deadline";

Url through(const amqp_test::TcpProxy& proxy) {
  // Login, host and vhost remain the broker's own, so the proxy is the only difference between the
  // two routes.
  Url url = broker_url();
  url.port = proxy.port();
  return url;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER_SETTING("BROKER_URL"); }

  PublisherOptions options(const Url& url) {
    PublisherOptions o;
    o.url = url;
    // The pauses lie well below the confirm deadlines set in this file, so several connection
    // attempts fit into one call.
    o.first_reconnect_pause = 50ms;
    o.max_reconnect_pause = 200ms;
    return o;
  }

  // Starting does not wait for the broker: tests below start a publisher against a stalled proxy
  // or a closed port and still expect one back.
  std::unique_ptr<Publisher> start(const PublisherOptions& o) {
    auto publisher = Publisher::start(o);
    EXPECT_TRUE(publisher.ok()) << publisher.error();
    return publisher.ok() ? std::move(publisher).value() : nullptr;
  }

  // Returns at once with a future, which is how tests put several calls in flight together.
  std::future<Status> spawn(Publisher& publisher, const std::string& queue, std::string body,
                            MessageProperties properties = {}) {
    // The declaration is a temporary that is gone after this statement while the call may still be
    // running, so the call has to keep its own.
    return io_.spawn(publisher.publish(QueueDeclaration(queue), std::move(body), std::move(properties)));
  }

  // The outcome of one call, with a limit that only catches hangs.
  Status publish(Publisher& publisher, const QueueDeclaration& queue, std::string body,
                 MessageProperties properties = {}) {
    auto outcome = io_.spawn(publisher.publish(queue, std::move(body), std::move(properties)));
    auto status = testing_support::within(outcome, 60s);
    // A hang becomes an ordinary failed status, so the test reports it instead of blocking for
    // good.
    if (!status) return platform::Error::transient("the call hung");
    return *status;
  }

  Status publish(Publisher& publisher, const std::string& queue, std::string body) {
    return publish(publisher, QueueDeclaration(queue), std::move(body));
  }

  // Being a fixture member, it is destroyed after the publishers, which are locals of the tests.
  IoThreads io_;
};

// Calls as a request handler makes them: from a coroutine, with the arguments built in place.
platform::amqp::net::awaitable<int> publish_several(Publisher& publisher, std::string queue, int count) {
  int confirmed = 0;
  for (int i = 0; i < count; ++i) {
    MessageProperties properties;
    properties.headers["n"] = int64_t{i};
    // The co_await makes one caller's messages strictly sequential. Calls overlap only because
    // several of these coroutines run at once.
    const Status status = co_await publisher.publish(QueueDeclaration(queue), "m" + std::to_string(i), properties);
    if (status.ok()) ++confirmed;
  }
  co_return confirmed;
}

TEST_F(PublisherTest, ManyConcurrentCallsShareOneConnectionAndAreAllConfirmed) {
  const std::string queue = unique_queue("many");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto publisher = start(options(through(proxy)));
  ASSERT_TRUE(publisher);
  // 30 callers with 10 calls each make 300 messages.
  constexpr int kCallers = 30, kCallsEach = 10, kCalls = kCallers * kCallsEach;
  std::vector<std::future<int>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(io_.spawn(publish_several(*publisher, queue, kCallsEach)));
  for (auto& caller : callers) {
    auto confirmed = testing_support::within(caller, 60s);
    ASSERT_TRUE(confirmed.has_value()) << "a call hung";
    EXPECT_EQ(*confirmed, kCallsEach);
  }
  // The last results have been read by now, so a call must leave the count before its caller
  // learns the outcome.
  EXPECT_EQ(publisher->calls_in_hand(), 0u);
  EXPECT_EQ(proxy.connections(), 1u) << "a connection per call";
  EXPECT_EQ(publisher->reconnects(), 0u);
  RawBroker raw;
  // Confirmed and stored have to agree: fewer than 300 would be a false confirmation, more a
  // message sent twice.
  EXPECT_EQ(raw.count(queue), static_cast<uint32_t>(kCalls));
  raw.remove(queue);
}

TEST_F(PublisherTest, TheDefaultMessageCarriesOnlyItsContentTypeAndPropertiesComeWhenAsked) {
  const std::string queue = unique_queue("form");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto publisher = start(options(through(proxy)));
  ASSERT_TRUE(publisher);
  // The explicit length takes in the zero byte, where a plain literal would end: 25 characters of
  // JSON, a newline, the zero and 0xff make 28.
  const std::string body = std::string("{\"Email\":\"a@example.com\"}\n\0\xff", 28);
  Status plain = publish(*publisher, queue, body);
  ASSERT_TRUE(plain.ok()) << plain.error();
  MessageProperties asked;
  asked.persistent = true;
  asked.headers = {{"origin", "api"}, {"x-retries", int64_t{2}}};
  // Expiration travels as text in milliseconds, so 60 s is expected as "60000" further down.
  asked.expiration = 60s;
  Status with_properties = publish(*publisher, QueueDeclaration(queue), "second", asked);
  ASSERT_TRUE(with_properties.ok()) << with_properties.error();

  RawBroker raw;
  // The calls were made one after the other, so the queue gives the plain message first.
  auto first = raw.get(queue);
  auto second = raw.get(queue);
  raw.remove(queue);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->body, body);
  EXPECT_EQ(first->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(first->content_type, "text/plain");
  // The full flag word is compared, so a property that was not asked for fails the test too.
  EXPECT_EQ(second->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG |
                               AMQP_BASIC_EXPIRATION_FLAG);
  EXPECT_EQ(second->content_type, "text/plain");
  // Mode 2 is AMQP's persistent delivery.
  EXPECT_EQ(second->delivery_mode, 2);
  EXPECT_EQ(second->expiration, "60000");
  EXPECT_EQ(second->headers, asked.headers);

  // Default exchange, the queue's name as routing key, neither mandatory nor immediate; the
  // queue declared plainly (not passive, durable, exclusive or auto-deleted, no arguments).
  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  const auto publish_frame =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.class_id == 60 && f.method_id == 40; });
  ASSERT_NE(publish_frame, frames.end());
  EXPECT_EQ(publish_frame->channel, 1);
  // Two reserved bytes, a zero length for the exchange name, the routing key behind its length
  // byte, and a last byte holding the mandatory and immediate bits.
  EXPECT_EQ(publish_frame->arguments, std::string("\0\0\0", 3) + static_cast<char>(queue.size()) + queue + '\0');
  const auto declare_frame =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.class_id == 50 && f.method_id == 10; });
  ASSERT_NE(declare_frame, frames.end());
  // After the name come one byte for the five declaration bits and four for the length of an empty
  // argument table, which are the five closing zeros.
  EXPECT_EQ(declare_frame->arguments,
            std::string("\0\0", 2) + static_cast<char>(queue.size()) + queue + std::string("\0\0\0\0\0", 5));
}

TEST_F(PublisherTest, DeclarationsCarryTheirAttributes) {
  // Each declaration, and one that differs from it in a single attribute.
  struct Case {
    QueueDeclaration declaration;
    QueueDeclaration other;
    std::string differing_argument;
  };
  std::vector<Case> cases;
  // Builds a pair that shares one queue name. set_other prepares the common part, the copy is
  // taken, and only then does set_declaration add the attribute under test. For "ttl", `other`
  // stays plain while `declaration` gets 60 s, so the broker has to name x-message-ttl.
  const auto add = [&](const std::string& stem, const std::string& argument, auto set_other, auto set_declaration) {
    Case c{QueueDeclaration(unique_queue(stem)), {}, argument};
    set_other(c.declaration);
    // The copy has to sit between the two setters: earlier it would lack the common part, later it
    // would have no difference left.
    c.other = c.declaration;
    set_declaration(c.declaration);
    cases.push_back(c);
  };
  const auto nothing = [](QueueDeclaration&) {};
  add("durable", "durable", nothing, [](QueueDeclaration& q) { q.durable = true; });
  add("ttl", "x-message-ttl", nothing, [](QueueDeclaration& q) { q.message_ttl = 60s; });
  add("dlx", "x-dead-letter-exchange", nothing, [](QueueDeclaration& q) { q.dead_letter_exchange = ""; });
  // The broker accepts a dead-letter routing key only along with an exchange, so both sides set
  // the exchange and differ in the key alone.
  add(
      "dlx-key", "x-dead-letter-routing-key", [](QueueDeclaration& q) { q.dead_letter_exchange = ""; },
      [](QueueDeclaration& q) { q.dead_letter_routing_key = "dead"; });
  // Quorum queues have to be durable. Making both sides durable keeps the queue type as the only
  // difference.
  add(
      "quorum", "x-queue-type", [](QueueDeclaration& q) { q.durable = true; },
      [](QueueDeclaration& q) { q.queue_type = "quorum"; });
  // The common part for the two cases below, which differ only in how a quorum queue overflows or
  // dead-letters.
  const auto quorum_dead_lettering = [](QueueDeclaration& q) {
    q.durable = true;
    q.queue_type = "quorum";
    q.dead_letter_exchange = "";
  };
  add("overflow", "x-overflow", quorum_dead_lettering, [](QueueDeclaration& q) { q.overflow = "reject-publish"; });
  // At-least-once dead lettering relies on the reject-publish overflow, so that is part of both
  // sides and the strategy is what differs.
  add(
      "dlx-strategy", "x-dead-letter-strategy",
      [&](QueueDeclaration& q) {
        quorum_dead_lettering(q);
        q.overflow = "reject-publish";
      },
      [](QueueDeclaration& q) { q.dead_letter_strategy = "at-least-once"; });
  auto publisher = start(options(broker_url()));
  ASSERT_TRUE(publisher);
  RawBroker raw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration.name);
    Status published = publish(*publisher, c.declaration, "attributes");
    EXPECT_TRUE(published.ok()) << published.error();
    // The same declaration again is equivalent; the other one is not.
    EXPECT_TRUE(publish(*publisher, c.declaration, "again").ok());
    // The queue exists with the attribute by now, so this declaration without it is refused.
    Status other = publish(*publisher, c.other, "other");
    EXPECT_NE(other.error().find("inequivalent arg '" + c.differing_argument + "'"), std::string::npos)
        << other.error();
    // The first two calls stored their messages; the refused third must not have added one.
    EXPECT_EQ(raw.count(c.declaration.name), 2u);
    raw.remove(c.declaration.name);
  }
}

TEST_F(PublisherTest, ARefusedDeclarationFailsOnlyItsOwnCall) {
  const std::string clash = unique_queue("clash");
  const std::string good = unique_queue("good");
  RawBroker raw;
  // Durable here, while the publisher will declare the same name non-durable.
  raw.declare(clash, /*durable=*/true);
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto publisher = start(options(through(proxy)));
  ASSERT_TRUE(publisher);

  Status refused = publish(*publisher, clash, "refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable' for "
                                  "queue '" +
                                      clash + "'",
                                  0),
            0u)
      << refused.error();
  EXPECT_EQ(refused.failure().code, "406");
  // The broker closes a channel when it refuses a declaration, so this call shows that publishing
  // goes on afterwards.
  Status next = publish(*publisher, good, "next");
  EXPECT_TRUE(next.ok()) << next.error();

  // Refused and accepted calls in flight at once.
  std::vector<std::future<Status>> clashing, accepted;
  // The two kinds alternate, so refusals land between calls that must still be confirmed.
  for (int i = 0; i < 20; ++i) {
    clashing.push_back(spawn(*publisher, clash, "refused"));
    accepted.push_back(spawn(*publisher, good, "accepted"));
  }
  for (auto& outcome : clashing) {
    auto status = testing_support::within(outcome, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->error().find("406"), std::string::npos) << status->error();
  }
  for (auto& outcome : accepted) {
    auto status = testing_support::within(outcome, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ok()) << status->error();
  }
  // One call from before the loop and twenty inside it.
  EXPECT_EQ(raw.count(good), 21u);
  EXPECT_EQ(raw.count(clash), 0u);
  EXPECT_EQ(proxy.connections(), 1u) << "the connection was replaced, not the channel";
  raw.remove(clash);
  raw.remove(good);
}

TEST_F(PublisherTest, AStalledBrokerFailsTheCallWithinItsDeadline) {
  const std::string queue = unique_queue("stalled");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  PublisherOptions o = options(through(proxy));
  // A short deadline keeps the stalled part of the test to about a second per call.
  o.confirm_deadline = 1s;
  auto publisher = start(o);
  ASSERT_TRUE(publisher);
  // Gets this publisher connected and used before the stall, so its next call hangs while waiting
  // for the confirmation rather than for the connection.
  ASSERT_TRUE(publish(*publisher, queue, "before").ok());

  proxy.stall();
  // A publisher that connects now hangs in its handshake.
  auto latecomer = start(o);
  ASSERT_TRUE(latecomer);
  // The calls run one after the other, so each is timed against a deadline of its own.
  for (Publisher* stalled : {publisher.get(), latecomer.get()}) {
    const auto began = Clock::now();
    Status status = publish(*stalled, queue, "stalled");
    const auto took = Clock::now() - began;
    EXPECT_EQ(status.error(), kDeadlineText);
    // The lower bound shows that the call really waited instead of failing early; it is set a
    // little under 1 s for timer tolerance.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1s + 1500ms) << "the deadline was not kept";
  }

  // The broker comes back: the late confirmation is dropped and new calls go through.
  proxy.resume();
  // Publishing is retried because the first attempts may still miss their deadline. Repeats can
  // leave an unknown number of messages, so the queue is not counted.
  EXPECT_TRUE(wait_until([&] { return publish(*publisher, queue, "after").ok(); }, 30s));
  EXPECT_TRUE(wait_until([&] { return publish(*latecomer, queue, "after").ok(); }, 30s));
  EXPECT_TRUE(wait_until([&] { return publisher->calls_in_hand() == 0 && latecomer->calls_in_hand() == 0; }, 10s));
  publisher.reset();
  latecomer.reset();
  RawBroker raw;
  raw.remove(queue);
}

// A caller whose event loop is destroyed while its call is in hand: the publisher finishes the
// call later without touching what belonged to that loop, and serves the next caller.
TEST_F(PublisherTest, ACallerGoneWithItsEventLoopLeavesThePublisherSound) {
  const std::string queue = unique_queue("gone");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  PublisherOptions o = options(through(proxy));
  o.confirm_deadline = 1s;
  auto publisher = start(o);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publish(*publisher, queue, "before").ok());

  // With the link stalled no confirmation can arrive, so the call stays in hand past the end of
  // the block.
  proxy.stall();
  {
    // Local to the block: leaving it destroys the loop together with the coroutine suspended
    // inside publish().
    platform::amqp::net::io_context gone;
    platform::amqp::net::co_spawn(gone, publisher->publish(QueueDeclaration(queue), "lost", {}),
                                  platform::amqp::net::detached);
    // 200 ms is enough to hand the call over and well short of its 1 s deadline, so the loop goes
    // away while the call is still open.
    gone.run_for(200ms);
    // Without this check the test could pass with no call left behind at all.
    ASSERT_EQ(publisher->calls_in_hand(), 1u);
  }
  // The call's deadline passes on the publisher's side only.
  EXPECT_TRUE(wait_until([&] { return publisher->calls_in_hand() == 0; }, 10s));
  proxy.resume();
  EXPECT_TRUE(wait_until([&] { return publish(*publisher, queue, "after").ok(); }, 30s));
  publisher.reset();
  RawBroker raw;
  raw.remove(queue);
}

TEST_F(PublisherTest, AnUnreachableBrokerFailsTheCallWithinItsDeadlineAndLogsNoSecret) {
  PublisherOptions o = options(broker_url());
  o.url.port = testing_support::closed_port();
  o.url.password = "Secret-Broker-Password-7";
  o.confirm_deadline = 500ms;
  // Capturing starts before the publisher does, so the first failed attempt cannot be missed.
  testing_support::Captured err(2);
  auto publisher = start(o);
  ASSERT_TRUE(publisher);
  const auto began = Clock::now();
  Status status = publish(*publisher, unique_queue("unreachable"), "lost");
  EXPECT_LT(Clock::now() - began, 500ms + 1500ms);
  EXPECT_EQ(status.error(), kDeadlineText);
  EXPECT_FALSE(publisher->connected());
  // The publisher is stopped before the capture ends, so that lines written during shutdown are
  // examined too.
  publisher.reset();
  const std::string logged = err.stop();
  EXPECT_NE(logged.find("Cannot open the publishing connection to RabbitMQ: dial tcp 127.0.0.1:"), std::string::npos)
      << logged;
  // With pauses of 50 to 200 ms several attempts fit into the 500 ms deadline, yet they must share
  // a single line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one line per outage:\n" << logged;
  EXPECT_EQ(logged.find("Secret-Broker-Password-7"), std::string::npos);
}

TEST_F(PublisherTest, ACutConnectionIsMadeAgainForTheNextCall) {
  const std::string queue = unique_queue("cut");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  testing_support::Captured err(2);
  auto publisher = start(options(through(proxy)));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publish(*publisher, queue, "before").ok());
  EXPECT_TRUE(publisher->connected());

  proxy.cut_all();
  // Called straight after the cut: the call has to wait for the new connection within its own
  // deadline, without the caller trying again.
  Status after = publish(*publisher, queue, "after");
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(publisher->connected());
  EXPECT_EQ(publisher->reconnects(), 1u);
  // The first connection and one replacement.
  EXPECT_EQ(proxy.connections(), 2u);
  publisher.reset();
  const std::string logged = err.stop();
  // The outage in one line, and its end in another.
  EXPECT_NE(logged.find("Lost the publishing connection to RabbitMQ: "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" Reconnected the publishing connection to RabbitMQ\n"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_EQ(logged.find(broker_url().password), std::string::npos);

  RawBroker raw;
  // Two messages mean that neither was lost in the cut nor sent again after it.
  EXPECT_EQ(raw.count(queue), 2u);
  raw.remove(queue);
}

TEST_F(PublisherTest, ACallBeyondTheLimitFailsAtOnce) {
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  // Stalled before the publisher exists, so the connection never gets past its handshake and calls
  // can only pile up.
  proxy.stall();
  PublisherOptions o = options(through(proxy));
  o.max_calls_in_hand = 2;
  o.confirm_deadline = 1s;
  auto publisher = start(o);
  ASSERT_TRUE(publisher);
  const std::string queue = unique_queue("limit");
  auto first = spawn(*publisher, queue, "one");
  auto second = spawn(*publisher, queue, "two");
  // The third call may be made only when both earlier ones are counted, or it could take one of
  // the two places itself.
  ASSERT_TRUE(wait_until([&] { return publisher->calls_in_hand() == 2; }, 10s));
  auto third = spawn(*publisher, queue, "three");
  auto refused = testing_support::within(third, 60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), "publish: too many messages waiting for the broker");
  // A wait of zero only polls: a timeout means that the first call is still open when the third
  // has its answer.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the third call waited for the others";
  for (auto* outcome : {&first, &second}) {
    auto status = testing_support::within(*outcome, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error(), kDeadlineText);
  }
  // The thread still hangs in its handshake: stop() breaks the socket instead of waiting out the
  // handshake's 30 s.
  const auto began = Clock::now();
  publisher->stop();
  EXPECT_LT(Clock::now() - began, 20s);
}

TEST_F(PublisherTest, StopFinishesTheCallsInHandThenClosesTheChannelsAndTheConnection) {
  const std::string queue = unique_queue("stop");
  amqp_test::TcpProxy proxy(broker_url().host, broker_url().port);
  auto publisher = start(options(through(proxy)));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publish(*publisher, queue, "first").ok());

  // Stalling first leaves the five calls unconfirmed, so stop() really finds calls in hand.
  proxy.stall();
  std::vector<std::future<Status>> outcomes;
  for (int i = 0; i < 5; ++i) outcomes.push_back(spawn(*publisher, queue, "in hand"));
  ASSERT_TRUE(wait_until([&] { return publisher->calls_in_hand() == 5; }, 10s));
  // stop() blocks until those calls are done, so it needs a thread of its own while this one
  // brings the link back.
  std::thread stopper([&] { publisher->stop(); });
  // Gives stop() time to begin during the stall; resuming at once could let the calls finish
  // before it.
  std::this_thread::sleep_for(300ms);
  proxy.resume();
  stopper.join();
  for (auto& outcome : outcomes) {
    auto status = testing_support::within(outcome, 10s);
    ASSERT_TRUE(status.has_value());
    // Calls accepted before the stop are confirmed, not failed by it.
    EXPECT_TRUE(status->ok()) << status->error();
  }
  EXPECT_FALSE(publisher->connected());
  // A call made after the stop is turned away with its own text, not the deadline's.
  EXPECT_EQ(publish(*publisher, queue, "too late").error(), "publish: the publisher is stopped");

  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  // Three frames are needed for the indexes below, since size() - 3 would wrap around for a
  // shorter list.
  ASSERT_GE(frames.size(), 3u);
  const auto& last = frames.back();
  EXPECT_EQ(frames[frames.size() - 3].class_id, 20);  // channel.close, one per channel
  EXPECT_EQ(frames[frames.size() - 3].method_id, 40);
  EXPECT_EQ(frames[frames.size() - 2].class_id, 20);
  EXPECT_EQ(frames[frames.size() - 2].method_id, 40);
  EXPECT_EQ(last.class_id, 10);  // connection.close "kthxbai"
  EXPECT_EQ(last.method_id, 50);
  EXPECT_NE(last.arguments.find("kthxbai"), std::string::npos);
  RawBroker raw;
  // One message from before the stall and the five in hand. The late call left nothing.
  EXPECT_EQ(raw.count(queue), 6u);
  raw.remove(queue);
}

}  // namespace
