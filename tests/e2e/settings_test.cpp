// Bad settings through the built binary: each ends start-up with one line naming the variable and
// exit status 2, before anything connects: the database and broker settings point at listeners of
// the test's own, which must see no connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using testing_support::ProcessOptions;

struct BadSetting {
  std::string name;
  std::string value;
  std::string line;  // the start of the expected line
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
      {"BROKER_QUEUES", "lasting",
       "invalid setting BROKER_QUEUES=\"lasting\": must be one of transient, durable, quorum"},
      {"BROKER_URL", "http://user:s3cret@host/", "invalid setting BROKER_URL: "},
      {"DATABASE_SOURCE", "password=s3cret host", "invalid setting DATABASE_SOURCE: must be a libpq connection string"},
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

TEST(Settings, EveryBadValueIsNamedAtOnce) {
  ProcessOptions options;
  options.env = {{"SMTP_PORT", "abc"}, {"DATABASE_POOL_SIZE", "0"}, {"HTTP_LISTEN", std::nullopt}};
  const auto finished = testing_support::run(testing_support::danaloka_binary(), options);
  EXPECT_EQ(finished.exit_status, 2);
  EXPECT_NE(finished.err.find("DATABASE_POOL_SIZE"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("SMTP_PORT"), std::string::npos) << finished.err;
}

}  // namespace
