// One broker connection (the layer under the publisher and the consumer) against the real broker
// of scripts/services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "amqp/tcp_proxy.hpp"
#include "platform/amqp/connection.hpp"
#include "support/ports.hpp"
#include "support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using amqp_test::broker_url;
using amqp_test::RawBroker;
using amqp_test::unique_queue;
using platform::amqp::Connection;
using platform::amqp::Url;
using testing_support::closed_port;

// Drives a single connection against a live broker and checks both what the caller gets back and
// what goes over the wire. Tests take the configured broker URL, change one part of it, open a
// connection, and then read the returned error, the bytes a proxy recorded from the client, or the
// queue as a separate raw client sees it. Publishing needs a fixed order: open the connection,
// open a channel, turn on confirms, then publish. This helper gives publishing its deadline, five
// seconds from the moment of the call.
auto soon() { return std::chrono::steady_clock::now() + 5s; }

class Broker : public ::testing::Test {
 protected:
  // The tests below need a live broker, so the setting is demanded before a test body runs.
  void SetUp() override { REQUIRE_SERVER_SETTING("BROKER_URL"); }
};

TEST_F(Broker, RefusedLoginsReadAsTheClientTexts) {
  Url wrong_password = broker_url();
  wrong_password.password += "-wrong";
  auto refused = Connection::open(wrong_password);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Exception (403) Reason: \"username or password not allowed\"");
  EXPECT_EQ(refused.failure().code, "403");

  Url unknown_vhost = broker_url();
  // User and password stay valid here, so the login itself passes and the refusal can only concern
  // the vhost.
  unknown_vhost.vhost = unique_queue("no-such-vhost");
  auto no_vhost = Connection::open(unknown_vhost);
  ASSERT_FALSE(no_vhost.ok());
  EXPECT_EQ(no_vhost.error(), "Exception (403) Reason: \"no access to this vhost\"");
  EXPECT_EQ(no_vhost.failure().code, "403");
}

TEST_F(Broker, ConnectFailuresCarryTheNetworkText) {
  Url url = broker_url();
  // A literal address keeps name lookup out of the way, so the failure comes from the connect and
  // its text can be compared in full.
  url.host = "127.0.0.1";
  url.port = closed_port();
  auto refused = Connection::open(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "dial tcp 127.0.0.1:" + std::to_string(url.port) + ": connect: connection refused");

  url.host = "no-such-host.invalid";
  auto unknown = Connection::open(url);
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 matches only at the start, so this is a prefix check. The resolver's own
  // wording follows the prefix and is left open.
  EXPECT_EQ(unknown.error().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown.error();
}

TEST_F(Broker, SlashAndEmptyPathsNameTheRootVhost) {
  const Url base = broker_url();
  // The last spelling is the percent-encoded form of the first: %2f decodes to a slash.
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
    // The inner block destroys the connection before the recorded bytes are read, while the proxy
    // outlives it.
    auto connection = Connection::open(url);
    ASSERT_TRUE(connection.ok()) << connection.error();
  }
  const std::string stream = proxy.client_bytes(0);
  const auto frames = amqp_test::method_frames(stream);
  // Class 10, method 11 is connection.start-ok, the client's answer that carries its properties,
  // login mechanism and locale.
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
  // Tune-ok holds channel-max (2 bytes), frame-max (4) and heartbeat (2), 8 in total, so the
  // heartbeat sits at offsets 6 and 7.
  ASSERT_EQ(tune_ok->arguments.size(), 8u);
  // The number is big-endian: bytes 0 and 10 give 0 << 8 | 10 = 10. The casts stop a byte above
  // 127 from being sign-extended.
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
    // With a channel open, leaving the block has two things to close, and their order is what the
    // test reads.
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
  // Two bytes of reply code, a length byte of 7, seven of text and four for class and method make
  // 14. The length is passed because the zero bytes would otherwise end the string.
  EXPECT_EQ(connection_close.arguments, std::string("\x00\xc8\x07kthxbai\x00\x00\x00\x00", 14));
}

TEST_F(Broker, PublishWithConfirmsCarriesOnlyTheContentType) {
  const std::string queue = unique_queue("publish");
  auto connection = Connection::open(broker_url());
  ASSERT_TRUE(connection.ok()) << connection.error();
  ASSERT_TRUE(connection->open_channel().ok());
  auto name = connection->declare_queue(platform::amqp::QueueDeclaration(queue));
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, queue);
  ASSERT_TRUE(connection->enable_confirms().ok());
  const std::string body = "{\"Email\":\"a@example.com\",\"Full_name\":\"A \\u00e9\"}\n\x01";
  platform::Status published = connection->publish(queue, body, soon());
  ASSERT_TRUE(published.ok()) << published.error();

  RawBroker raw;
  auto got = raw.get(queue);
  // The queue is removed before the assertions, so a failed one does not leave it on the broker.
  raw.remove(queue);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, body);
  // Comparing the whole flag word fails on an extra property as well as on a missing one.
  EXPECT_EQ(got->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(got->content_type, "text/plain");
}

TEST_F(Broker, PublishReportsABrokerRefusal) {
  const std::string queue = unique_queue("bounded");
  RawBroker raw;
  // The raw client declares the queue with a bound of 1: the first message takes the only place
  // and the second is refused.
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

}  // namespace
