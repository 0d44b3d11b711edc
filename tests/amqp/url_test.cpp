// Broker URLs, exception texts and consumer tags: pure functions, no broker needed.

#include <gtest/gtest.h>

#include <string>

#include "platform/amqp/amqp.hpp"

namespace {

using platform::amqp::parse_url;

struct UrlCase {
  std::string text;
  bool tls;
  std::string host;
  uint16_t port;
  std::string user;
  std::string password;
  std::string vhost;
};

TEST(BrokerUrl, ReadsTheAmqpUriForm) {
  const UrlCase cases[] = {
      {"amqp://127.0.0.1:5672/", false, "127.0.0.1", 5672, "", "", "/"},
      {"amqp://127.0.0.1:5672", false, "127.0.0.1", 5672, "", "", "/"},
      {"amqp://guest:secret@broker.example:1234/", false, "broker.example", 1234, "guest", "secret", "/"},
      {"amqp://u:p@host/%2f", false, "host", 5672, "u", "p", "/"},
      {"amqp://u:p@host/%2Fteam", false, "host", 5672, "u", "p", "/team"},
      {"amqp://u:p@host/sales", false, "host", 5672, "u", "p", "sales"},
      {"amqp://h/a%20b?heartbeat=5", false, "h", 5672, "", "", "a b"},
      {"amqps://h/", true, "h", 5671, "", "", "/"},
      {"AMQPS://h:9999", true, "h", 9999, "", "", "/"},
      {"amqp://[::1]:5673/", false, "::1", 5673, "", "", "/"},
      {"amqp://[fe80::1]/v", false, "fe80::1", 5672, "", "", "v"},
      {"amqp://us%40er:p%3Aa%2Fss@h/", false, "h", 5672, "us@er", "p:a/ss", "/"},
      {"amqp://only-user@h/", false, "h", 5672, "only-user", "", "/"},
      {"amqp://a@b:c@h/", false, "h", 5672, "a@b", "c", "/"},
      {"amqp://", false, "localhost", 5672, "", "", "/"},
      {"amqp://:7000/", false, "localhost", 7000, "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->vhost, c.vhost);
  }
}

TEST(BrokerUrl, RefusesMalformedUrlsWithoutRepeatingThem) {
  const std::string cases[] = {
      "http://u:topsecret@h/",   "topsecret",
      "amqp://u:topsecret@h:0/", "amqp://u:topsecret@h:65536/",
      "amqp://u:topsecret@h:x/", "amqp://u:top%zzsecret@h/",
      "amqp://u:topsecret@::1/", "amqp://u:topsecret@[::1/",
      "amqp://u:topsecret@h/%4",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().rfind("broker URL: ", 0), 0u) << url.error();
    EXPECT_EQ(url.error().find("secret"), std::string::npos) << url.error();
  }
}

TEST(BrokerUrl, AddressPutsIpv6HostsInBrackets) {
  EXPECT_EQ(parse_url("amqp://[::1]/")->address(), "[::1]:5672");
  EXPECT_EQ(parse_url("amqps://h/")->address(), "h:5671");
}

TEST(ExceptionText, QuotesTheReasonAsAGoStringLiteral) {
  using platform::amqp::exception_text;
  EXPECT_EQ(exception_text(403, "username or password not allowed"),
            "Exception (403) Reason: \"username or password not allowed\"");
  EXPECT_EQ(exception_text(406, "inequivalent arg 'durable': \"x\"\\y"),
            "Exception (406) Reason: \"inequivalent arg 'durable': \\\"x\\\"\\\\y\"");
  EXPECT_EQ(exception_text(1, "a\nb\tc\r\x01\x7f"), "Exception (1) Reason: \"a\\nb\\tc\\r\\x01\\x7f\"");
  EXPECT_EQ(exception_text(1, "caf\xc3\xa9 \xe2\x82\xac"), "Exception (1) Reason: \"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(exception_text(1, "bad \xff\xc3"), "Exception (1) Reason: \"bad \\xff\\xc3\"");
  EXPECT_EQ(exception_text(1, "\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf"), "Exception (1) Reason: \"\\u00a0\\u2028\\ufeff\"");
}

TEST(ConsumerTag, NamesTheCommandAndFallsBackWhenTooLong) {
  using platform::amqp::consumer_tag;
  EXPECT_EQ(consumer_tag("./danaloka", 1), "ctag-./danaloka-1");
  EXPECT_EQ(consumer_tag("/usr/bin/x", 12), "ctag-/usr/bin/x-12");
  const std::string longest_allowed(255 - std::string("ctag--1").size(), 'a');
  EXPECT_EQ(consumer_tag(longest_allowed, 1).size(), 255u);
  EXPECT_EQ(consumer_tag(longest_allowed + "a", 1), "ctag-danaloka-1");
}

}  // namespace
