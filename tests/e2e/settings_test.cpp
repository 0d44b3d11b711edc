// Bad settings through the built binary: each ends start-up with one line naming the variable and
// exit status 2, before anything connects: the database and broker settings point at listeners of
// the test's own, which must see no connection. And the rule by which two listen addresses clash.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using testing_support::ProcessOptions;

struct BadSetting {
  std::string name;
  std::string value;
  std::string line;                         // the start of the expected line
  std::map<std::string, std::string> also;  // other settings it clashes with
};

// True when someone connected to the listening socket.
bool was_contacted(int listener) {
  pollfd watched{listener, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

TEST(Settings, EachBadValueEndsStartUpWithItsLineBeforeAnythingConnects) {
  const std::vector<BadSetting> cases = {
      {"SMTP_PORT", "abc", "invalid setting SMTP_PORT=\"abc\": must be a port number from 1 to 65535"},
      {"SMTP_PORT", "0", "invalid setting SMTP_PORT=\"0\": must be a port number"},
      {"HTTP_LISTEN", "127.0.0.1:99999", "invalid setting HTTP_LISTEN=\"127.0.0.1:99999\": must be HOST:PORT"},
      {"HTTP_LISTEN", "127.0.0.1", "invalid setting HTTP_LISTEN=\"127.0.0.1\": must be HOST:PORT"},
      {"ADMIN_LISTEN", "localhost:", "invalid setting ADMIN_LISTEN=\"localhost:\": must be HOST:PORT"},
      {"DATABASE_POOL_SIZE", "0", "invalid setting DATABASE_POOL_SIZE=\"0\": must be a whole number from 1 to 1000"},
      {"DATABASE_POOL_SIZE", "eight", "invalid setting DATABASE_POOL_SIZE=\"eight\": must be a whole number"},
      {"MAIL_CONCURRENCY", "0", "invalid setting MAIL_CONCURRENCY=\"0\": must be a whole number from 1 to 1000"},
      {"MAIL_RETRY_HOURS", "-1", "invalid setting MAIL_RETRY_HOURS=\"-1\": must be a whole number"},
      {"SHUTDOWN_TIMEOUT", "soon", "invalid setting SHUTDOWN_TIMEOUT=\"soon\": must be a duration above zero"},
      {"SHUTDOWN_TIMEOUT", "10x", "invalid setting SHUTDOWN_TIMEOUT=\"10x\": must be a duration above zero"},
      {"RECORDS_WRITER", "maybe", "invalid setting RECORDS_WRITER=\"maybe\": must be on or off"},
      {"SCHEMA_INDEXES", "sometimes", "invalid setting SCHEMA_INDEXES=\"sometimes\": must be on or off"},
      {"REJECTED_TTL", "0d", "invalid setting REJECTED_TTL=\"0d\": must be a duration above zero"},
      {"REJECTED_TTL", "50d", "invalid setting REJECTED_TTL: must be at most 49d"},
      {"LOG_PERSONAL_DATA", "partly", "invalid setting LOG_PERSONAL_DATA=\"partly\": must be on or off"},
      {"BROKER_QUEUES", "lasting",
       "invalid setting BROKER_QUEUES=\"lasting\": must be one of transient, durable, quorum"},
      {"BROKER_URL", "http://user:s3cret@host/", "invalid setting BROKER_URL: "},
      {"DATABASE_SOURCE", "password=s3cret host", "invalid setting DATABASE_SOURCE: must be a libpq connection string"},
      {"HTTP_CLIENT_CONNECTIONS", "-1", "invalid setting HTTP_CLIENT_CONNECTIONS=\"-1\": must be a whole number from 0"},
      {"ACCESS_LOG", "loud", "invalid setting ACCESS_LOG=\"loud\": must be on or off"},
      {"API_TOKEN", ",", "invalid setting API_TOKEN: holds no token"},
      {"API_TOKEN", "s3cret one,two", "invalid setting API_TOKEN: a token may hold printable ASCII characters only"},
      {"API_READ_TOKENS", "ok,s3cret\x01", "invalid setting API_READ_TOKENS: a token may hold printable ASCII"},
      {"API_TOKEN", "s3cret", "invalid setting API_TOKEN: give it or API_TOKEN_FILE, not both",
       {{"API_TOKEN_FILE", "/etc/hostname"}}},
      {"API_TOKEN_FILE", "/nonexistent/tokens", "invalid setting API_TOKEN_FILE: cannot read /nonexistent/tokens: "},
      {"API_READ_TOKENS_FILE", "/dev/null", "invalid setting API_READ_TOKENS_FILE: holds no token"},
      {"API_READ_TOKENS", "r,s3cret", "invalid setting API_READ_TOKENS: holds a token that API_TOKEN holds too",
       {{"API_TOKEN", "a,s3cret"}}},
      {"ADMIN_LISTEN", "127.0.0.1:9180",
       "invalid setting ADMIN_LISTEN: \"127.0.0.1:9180\" takes the address and port of HTTP_LISTEN=\"127.0.0.1:9180\"",
       {{"HTTP_LISTEN", "127.0.0.1:9180"}}},
      {"ADMIN_LISTEN", "LocalHost:9180", "invalid setting ADMIN_LISTEN: \"LocalHost:9180\" takes the address and port",
       {{"HTTP_LISTEN", "[::1]:9180"}}},
      {"ADMIN_LISTEN", ":9180", "invalid setting ADMIN_LISTEN: \":9180\" takes the address and port",
       {{"HTTP_LISTEN", "127.0.0.2:9180"}}},
  };

  uint16_t database_port = 0;
  uint16_t broker_port = 0;
  const int database = testing_support::listen_loopback(database_port);
  const int broker = testing_support::listen_loopback(broker_port);
  ASSERT_GE(database, 0);
  ASSERT_GE(broker, 0);

  for (const BadSetting& bad : cases) {
    SCOPED_TRACE(bad.name + "=" + bad.value);
    ProcessOptions options;
    options.env = {{"DATABASE_SOURCE", "host=127.0.0.1 port=" + std::to_string(database_port) + " dbname=x"},
                   {"BROKER_URL", "amqp://127.0.0.1:" + std::to_string(broker_port) + "/"},
                   {"HTTP_LISTEN", std::nullopt},
                   {"APP_RUNMODE", std::nullopt},
                   {"APP_CONFIG_PATH", std::nullopt}};
    options.env[bad.name] = bad.value;
    for (const auto& [name, value] : bad.also) options.env[name] = value;
    const auto finished = testing_support::run(testing_support::danaloka_binary(), options);

    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_EQ(finished.out, "");  // not even "Filters init..."
    EXPECT_EQ(finished.err.rfind(bad.line, 0), 0u) << finished.err;
    EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << "one line: " << finished.err;
    EXPECT_EQ(finished.err.find("s3cret"), std::string::npos) << "a secret was printed: " << finished.err;
  }
  EXPECT_FALSE(was_contacted(database));
  EXPECT_FALSE(was_contacted(broker));
  ::close(database);
  ::close(broker);
}

TEST(Settings, ListenAddressesClashWhateverTheirSpelling) {
  const struct {
    std::string a;
    std::string b;
    bool clash;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.0.0.1:8080", "127.0.0.1:08080", true},
      {"127.0.0.1:8080", "localhost:8080", true},
      {"[::1]:8080", "LOCALHOST:8080", true},
      {"[::ffff:127.0.0.1]:8080", "127.0.0.1:8080", true},
      {"[::FFFF:7f00:1]:8080", "127.0.0.1:8080", true},
      {"[0:0::1]:8080", "[::1]:8080", true},
      {"0.0.0.0:8080", "10.1.2.3:8080", true},
      {":8080", "127.0.0.1:8080", true},
      {"0.0.0.0:8080", "api.internal:8080", true},
      {"[::]:8080", "[fe80::1]:8080", true},
      {"[::]:8080", "127.0.0.1:8080", true},
      {"Api.Internal:8080", "api.internal:8080", true},
      {"127.0.0.1:8080", "127.0.0.1:8081", false},
      {"127.0.0.1:8080", "127.0.0.2:8080", false},
      {"0.0.0.0:8080", "[::1]:8080", false},
      {"localhost:8080", "10.1.2.3:8080", false},
      {"api.internal:8080", "10.1.2.3:8080", false},
      {"api.internal:8080", "admin.internal:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::same_listener(c.a, c.b), c.clash) << c.a << " " << c.b;
    EXPECT_EQ(config::same_listener(c.b, c.a), c.clash) << c.b << " " << c.a;
  }
}

TEST(Settings, EveryBadValueIsNamedAtOnce) {
  ProcessOptions options;
  options.env = {{"SMTP_PORT", "abc"}, {"DATABASE_POOL_SIZE", "0"}, {"HTTP_LISTEN", std::nullopt}};
  const auto finished = testing_support::run(testing_support::danaloka_binary(), options);
  EXPECT_EQ(finished.exit_status, 2);
  EXPECT_NE(finished.err.find("DATABASE_POOL_SIZE"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("SMTP_PORT"), std::string::npos) << finished.err;
}

}  // namespace
