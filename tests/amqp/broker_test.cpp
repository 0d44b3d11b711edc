// The AMQP layer against the real broker of scripts/services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "amqp/tcp_proxy.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/ports.hpp"
#include "support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using amqp_test::broker_url;
using amqp_test::RawBroker;
using amqp_test::unique_queue;
using platform::amqp::Connection;
using platform::amqp::Consumer;
using platform::amqp::ConsumerOptions;
using platform::amqp::Url;
using testing_support::closed_port;

auto soon() { return std::chrono::steady_clock::now() + 5s; }

class Broker : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER_SETTING("BROKER_URL"); }

  ConsumerOptions options(const std::string& queue, const Url& url) {
    ConsumerOptions o;
    o.url = url;
    o.queue = queue;
    o.first_reconnect_pause = 50ms;
    o.max_reconnect_pause = 200ms;
    return o;
  }

  std::unique_ptr<Consumer> start(const std::string& queue, const Url& url) {
    auto consumer = Consumer::start(options(queue, url));
    EXPECT_TRUE(consumer.ok()) << consumer.error();
    return consumer.ok() ? std::move(consumer).value() : nullptr;
  }
};

TEST_F(Broker, RefusedLoginsReadAsTheClientTexts) {
  Url wrong_password = broker_url();
  wrong_password.password += "-wrong";
  auto refused = Connection::open(wrong_password);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Exception (403) Reason: \"username or password not allowed\"");

  Url unknown_vhost = broker_url();
  unknown_vhost.vhost = unique_queue("no-such-vhost");
  auto no_vhost = Connection::open(unknown_vhost);
  ASSERT_FALSE(no_vhost.ok());
  EXPECT_EQ(no_vhost.error(), "Exception (403) Reason: \"no access to this vhost\"");
}

TEST_F(Broker, ConnectFailuresCarryTheNetworkText) {
  Url url = broker_url();
  url.host = "127.0.0.1";
  url.port = closed_port();
  auto refused = Connection::open(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "dial tcp 127.0.0.1:" + std::to_string(url.port) + ": connect: connection refused");

  url.host = "no-such-host.invalid";
  auto unknown = Connection::open(url);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown.error();
}

TEST_F(Broker, SlashAndEmptyPathsNameTheRootVhost) {
  const Url base = broker_url();
  for (const std::string path : {"/", "", "/%2f"}) {
    SCOPED_TRACE(path);
    auto url = platform::amqp::parse_url("amqp://" + base.user + ":" + base.password + "@" + base.address() + path);
    ASSERT_TRUE(url.ok());
    auto connection = Connection::open(*url);
    ASSERT_TRUE(connection.ok()) << connection.error();
    EXPECT_TRUE(connection->open_channel().ok());
  }
}

TEST_F(Broker, HandshakeAnnouncesCapabilitiesLocaleAndHeartbeat) {
  const Url base = broker_url();
  amqp_test::TcpProxy proxy(base.host, base.port);
  Url url = base;
  url.port = proxy.port();
  {
    auto connection = Connection::open(url);
    ASSERT_TRUE(connection.ok()) << connection.error();
  }
  const std::string stream = proxy.client_bytes(0);
  const auto frames = amqp_test::method_frames(stream);
  const auto start_ok =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.class_id == 10 && f.method_id == 11; });
  ASSERT_NE(start_ok, frames.end());
  for (const char* capability : {"connection.blocked", "consumer_cancel_notify", "basic.nack", "publisher_confirms"}) {
    EXPECT_NE(start_ok->arguments.find(capability), std::string::npos) << capability;
  }
  EXPECT_NE(start_ok->arguments.find("PLAIN"), std::string::npos);
  EXPECT_NE(start_ok->arguments.find("en_US"), std::string::npos);
  const auto tune_ok =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.class_id == 10 && f.method_id == 31; });
  ASSERT_NE(tune_ok, frames.end());
  ASSERT_EQ(tune_ok->arguments.size(), 8u);
  const auto heartbeat = static_cast<uint8_t>(tune_ok->arguments[6]) << 8 | static_cast<uint8_t>(tune_ok->arguments[7]);
  EXPECT_EQ(heartbeat, 10);
}

TEST_F(Broker, ClosingSendsChannelCloseThenConnectionCloseKthxbai) {
  const Url base = broker_url();
  amqp_test::TcpProxy proxy(base.host, base.port);
  Url url = base;
  url.port = proxy.port();
  {
    auto connection = Connection::open(url);
    ASSERT_TRUE(connection.ok()) << connection.error();
    ASSERT_TRUE(connection->open_channel().ok());
  }
  const auto frames = amqp_test::method_frames(proxy.client_bytes(0));
  ASSERT_GE(frames.size(), 2u);
  const auto& channel_close = frames[frames.size() - 2];
  const auto& connection_close = frames.back();
  EXPECT_EQ(channel_close.class_id, 20);
  EXPECT_EQ(channel_close.method_id, 40);
  EXPECT_EQ(channel_close.channel, 1);
  // reply code 200, empty reply text, class 0, method 0
  EXPECT_EQ(channel_close.arguments, std::string("\x00\xc8\x00\x00\x00\x00\x00", 7));
  EXPECT_EQ(connection_close.class_id, 10);
  EXPECT_EQ(connection_close.method_id, 50);
  EXPECT_EQ(connection_close.arguments, std::string("\x00\xc8\x07kthxbai\x00\x00\x00\x00", 14));
}

TEST_F(Broker, DeclaringOverADurableQueueFailsWith406AndStillClosesPolitely) {
  const std::string queue = unique_queue("durable-clash");
  RawBroker raw;
  ASSERT_TRUE(raw.ok());
  raw.declare(queue, /*durable=*/true);

  const Url base = broker_url();
  amqp_test::TcpProxy proxy(base.host, base.port);
  Url url = base;
  url.port = proxy.port();
  auto consumer = Consumer::start(options(queue, url));
  raw.remove(queue);
  ASSERT_FALSE(consumer.ok());
  EXPECT_EQ(consumer.error().rfind("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
                                   "inequivalent arg 'durable' for queue '" +
                                       queue + "'",
                                   0),
            0u)
      << consumer.error();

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

TEST_F(Broker, SetUpFailuresNameTheirStep) {
  Url url = broker_url();
  url.port = closed_port();
  auto refused = Consumer::start(options(unique_queue("unused"), url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Failed to connect to RabbitMQ: dial tcp ", 0), 0u) << refused.error();
}

TEST_F(Broker, PublishWithConfirmsCarriesOnlyTheContentType) {
  const std::string queue = unique_queue("publish");
  auto connection = Connection::open(broker_url());
  ASSERT_TRUE(connection.ok()) << connection.error();
  ASSERT_TRUE(connection->open_channel().ok());
  auto name = connection->declare_queue(queue);
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, queue);
  ASSERT_TRUE(connection->enable_confirms().ok());
  const std::string body = "{\"Email\":\"a@example.com\",\"Full_name\":\"A \\u00e9\"}\n\x01";
  platform::Status published = connection->publish(queue, body, soon());
  ASSERT_TRUE(published.ok()) << published.error();

  RawBroker raw;
  auto got = raw.get(queue);
  raw.remove(queue);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, body);
  EXPECT_EQ(got->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(got->content_type, "text/plain");
}

TEST_F(Broker, PublishReportsABrokerRefusal) {
  const std::string queue = unique_queue("bounded");
  RawBroker raw;
  raw.declare_bounded(queue, 1);
  auto connection = Connection::open(broker_url());
  ASSERT_TRUE(connection.ok()) << connection.error();
  ASSERT_TRUE(connection->open_channel().ok());
  ASSERT_TRUE(connection->enable_confirms().ok());
  EXPECT_TRUE(connection->publish(queue, "first", soon()).ok());
  platform::Status second = connection->publish(queue, "second", soon());
  raw.remove(queue);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "publish: the broker refused the message (basic.nack)");
}

TEST_F(Broker, UnackedDeliveriesComeBackAndAckedOnesDoNot) {
  const std::string queue = unique_queue("redeliver");
  RawBroker raw;
  raw.declare(queue, false);
  for (const char* body : {"one", "two", "three"}) raw.publish(queue, body);
  {
    auto consumer = start(queue, broker_url());
    ASSERT_TRUE(consumer);
    std::vector<platform::amqp::Delivery> taken;
    for (int i = 0; i < 3; ++i) {
      auto delivery = consumer->take(5s);
      ASSERT_TRUE(delivery.has_value());
      taken.push_back(*delivery);
    }
    EXPECT_EQ(taken[0].body, "one");
    EXPECT_EQ(taken[1].body, "two");
    EXPECT_EQ(taken[2].body, "three");
    EXPECT_FALSE(taken[0].redelivered);
    EXPECT_TRUE(consumer->ack(taken[0]));
    EXPECT_TRUE(consumer->ack(taken[2]));
  }  // "two" is left unacked when the consumer closes
  {
    auto consumer = start(queue, broker_url());
    ASSERT_TRUE(consumer);
    auto delivery = consumer->take(5s);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "two");
    EXPECT_TRUE(delivery->redelivered);
    EXPECT_TRUE(consumer->ack(*delivery));
    EXPECT_FALSE(consumer->take(300ms).has_value());
  }
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

TEST_F(Broker, NoMoreThanThePrefetchIsOutstanding) {
  const std::string queue = unique_queue("prefetch");
  RawBroker raw;
  raw.declare(queue, false);
  for (int i = 0; i < 20; ++i) raw.publish(queue, "m" + std::to_string(i));
  auto consumer = start(queue, broker_url());
  ASSERT_TRUE(consumer);
  std::vector<platform::amqp::Delivery> held;
  for (int i = 0; i < 16; ++i) {
    auto delivery = consumer->take(5s);
    ASSERT_TRUE(delivery.has_value()) << i;
    EXPECT_EQ(delivery->body, "m" + std::to_string(i));
    held.push_back(*delivery);
  }
  EXPECT_FALSE(consumer->take(500ms).has_value()) << "more than 16 deliveries outstanding";
  ASSERT_TRUE(consumer->ack(held.front()));
  auto next = consumer->take(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "m16");
  consumer.reset();
  raw.remove(queue);
}

TEST_F(Broker, ALostConnectionIsReplacedAndStaleAcksAreDropped) {
  const std::string queue = unique_queue("reconnect");
  const Url base = broker_url();
  amqp_test::TcpProxy proxy(base.host, base.port);
  Url url = base;
  url.port = proxy.port();
  RawBroker raw;
  raw.declare(queue, false);
  raw.publish(queue, "before the cut");

  auto consumer = start(queue, url);
  ASSERT_TRUE(consumer);
  auto first = consumer->take(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "before the cut");

  proxy.cut_all();
  EXPECT_FALSE(consumer->wait_while_current(*first, 10s)) << "the lost connection went unnoticed";
  EXPECT_FALSE(consumer->ack(*first)) << "an ack with a tag of the old channel was accepted";

  auto again = consumer->take(10s);
  ASSERT_TRUE(again.has_value()) << "no delivery after reconnecting";
  EXPECT_EQ(again->body, "before the cut");
  EXPECT_TRUE(again->redelivered);
  EXPECT_TRUE(consumer->ack(*again));

  raw.publish(queue, "after the cut");
  auto later = consumer->take(5s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->body, "after the cut");
  EXPECT_TRUE(consumer->ack(*later));
  consumer.reset();
  EXPECT_GE(proxy.connections(), 2u);
  EXPECT_EQ(raw.count(queue), 0u);
  raw.remove(queue);
}

TEST_F(Broker, ACancelledSubscriptionIsTakenUpAgain) {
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
  std::optional<platform::amqp::Delivery> delivery;
  for (int attempt = 0; attempt < 100 && !delivery; ++attempt) {
    raw.publish(queue, "after the cancel");
    delivery = consumer->take(100ms);
  }
  ASSERT_TRUE(delivery.has_value()) << "the consumer did not subscribe again";
  EXPECT_EQ(delivery->body, "after the cancel");
  consumer.reset();
  raw.remove(queue);
}

}  // namespace
