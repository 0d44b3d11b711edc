// Start-up output of the built binary: the three dated line forms, each on its own stream, stamped
// with the local time of the run; the debug tag's colour on a terminal and none on a pipe; and no
// password or other secret in any output of a start-up that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/konsumen_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Finished;
using testing_support::ProcessOptions;

// A fixed zone seven hours east of UTC that needs no zone database, so that a line stamped in
// UTC instead of local time cannot pass on a machine that runs in UTC.
constexpr const char* kZone = "WIB-7";
constexpr int kZoneOffsetSeconds = 7 * 3600;

std::string broker_url(uint16_t port, const std::string& password = "nothing") {
  return "amqp://nobody:" + password + "@127.0.0.1:" + std::to_string(port) + "/";
}

std::string broker_on_closed_port(const std::string& password = "nothing") {
  return broker_url(konsumen_test::closed_port(), password);
}

ProcessOptions startup_options(const std::string& database_source, const std::string& broker_url) {
  ProcessOptions options;
  options.env = {
      {"DATABASE_SOURCE", database_source}, {"BROKER_URL", broker_url},        {"TZ", kZone},
      {"APP_RUNMODE", std::nullopt},        {"APP_CONFIG_PATH", std::nullopt}, {"HTTP_LISTEN", std::nullopt}};
  return options;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

using Clock = std::chrono::system_clock;
const std::string kDate = R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}))";

// The instant that a line's date and time (captures 1 to 6, and 7 for the milliseconds when
// `with_milliseconds`) name in the zone of the run.
Clock::time_point stamped_at(const std::smatch& match, bool with_milliseconds) {
  std::tm tm{};
  tm.tm_year = std::stoi(match[1]) - 1900;
  tm.tm_mon = std::stoi(match[2]) - 1;
  tm.tm_mday = std::stoi(match[3]);
  tm.tm_hour = std::stoi(match[4]);
  tm.tm_min = std::stoi(match[5]);
  tm.tm_sec = std::stoi(match[6]);
  const int milliseconds = with_milliseconds ? std::stoi(match[7]) : 0;
  return Clock::from_time_t(::timegm(&tm) - kZoneOffsetSeconds) + std::chrono::milliseconds(milliseconds);
}

int64_t epoch_milliseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Each line carries the time at which it was written, cut to the precision of the line: after
// the run began less that precision, and not after it ended.
void expect_stamped_within(const std::smatch& match, Clock::time_point began, Clock::time_point ended,
                           std::chrono::milliseconds precision) {
  const int64_t at = epoch_milliseconds(stamped_at(match, precision < 1s));
  EXPECT_GT(at, epoch_milliseconds(began - precision)) << "stamped before the run: " << match[0];
  EXPECT_LE(at, epoch_milliseconds(ended)) << "stamped after the run: " << match[0];
}

TEST(StartupLines, EachLineFormIsWholeOnItsOwnStreamAndStampedWithTheLocalTime) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  // A server zone that the machine cannot resolve makes the ORM write its debug line.
  testing_support::ScratchDatabase database("XYZ+3");
  const uint16_t port = konsumen_test::closed_port();

  const auto began = Clock::now();
  const Finished run = testing_support::run(testing_support::danaloka_binary(),
                                            startup_options(database.source(), broker_url(port)), 60s);
  const auto ended = Clock::now();
  EXPECT_EQ(run.exit_status, 2);

  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no colour on a pipe";
  const auto out = lines_of(run.out);
  ASSERT_GE(out.size(), 3u) << run.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(out[0], match, std::regex(kDate + R"(\.(\d{3}) \[D\]  Filters init\.\.\. )"))) << out[0];
  expect_stamped_within(match, began, ended, 1ms);
  ASSERT_TRUE(std::regex_match(out[1], match, std::regex(R"(\[ORM\])" + kDate + R"( Detect DB timezone: XYZ\+3 .+)")))
      << out[1];
  expect_stamped_within(match, began, ended, 1s);
  EXPECT_EQ(out[2], "create table `konsumens` ");

  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  const auto err = lines_of(run.err);
  ASSERT_TRUE(std::regex_match(err[0], match, std::regex(kDate + " (.*)"))) << run.err;
  EXPECT_EQ(match[7].str(), "Failed to connect to RabbitMQ: dial tcp 127.0.0.1:" + std::to_string(port) +
                                ": connect: connection refused");
  expect_stamped_within(match, began, ended, 1s);

  // Neither stream carries the other's lines.
  EXPECT_EQ(run.err.find("Filters init"), std::string::npos);
  EXPECT_EQ(run.err.find("[ORM]"), std::string::npos);
  EXPECT_EQ(run.out.find("Failed to connect to RabbitMQ"), std::string::npos);
}

// Runs the binary with a terminal as its standard input, output and error, and returns what the
// terminal showed (the terminal turns each line end into CR LF).
std::string run_on_terminal(const ProcessOptions& options) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!options.env.contains(name)) env_strings.push_back(text);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = testing_support::danaloka_binary();
  char* argv[] = {program.data(), nullptr};

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return "";
  }
  if (pid == 0) {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  std::string shown;
  char buffer[4096];
  // The terminal reports an error (EIO) once the child and all its descendants have closed it.
  for (pollfd ready{terminal, POLLIN, 0}; ::poll(&ready, 1, 30000) > 0;) {
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<size_t>(got));
  }
  ::kill(pid, SIGKILL);  // in case the poll above gave up
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << shown;
  return shown;
}

TEST(StartupLines, OnATerminalTheDebugTagIsBoldOnBlue) {
  // A database that cannot be reached ends start-up at once, after the first line.
  const std::string unreachable = "host=127.0.0.1 port=" + std::to_string(konsumen_test::closed_port()) +
                                  " user=nobody dbname=none sslmode=disable";
  const std::string shown = run_on_terminal(startup_options(unreachable, broker_on_closed_port()));
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \x1b\[1;44m\[D\]\x1b\[0m  Filters init\.\.\. \r\n)"
                 R"(\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} register db Ping `default`, )")))
      << shown;
}

// Start-ups that fail, each at another step, with every secret setting given a value of its own.
class StartupSecrets : public ::testing::Test {
 protected:
  static constexpr const char* kDatabasePassword = "Db-Secret-7Qx3";
  static constexpr const char* kBrokerPassword = "Broker-Secret-4Lm8";
  static constexpr const char* kSmtpPassword = "Smtp-Secret-9Vz2";

  // Runs start-up and checks that it failed where `failed_at` says and printed no secret.
  void expect_no_secret(const std::string& database_source, const std::string& broker_url, const std::string& failed_at,
                        const std::vector<std::string>& more_secrets = {}) {
    SCOPED_TRACE(failed_at);
    ProcessOptions options = startup_options(database_source, broker_url);
    options.env["SMTP_USERNAME"] = "mailer";
    options.env["SMTP_PASSWORD"] = kSmtpPassword;
    const Finished run = testing_support::run(testing_support::danaloka_binary(), options, 60s);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE((run.out + run.err).find(failed_at), std::string::npos) << run.out << run.err;
    std::vector<std::string> secrets = {kDatabasePassword, kBrokerPassword, kSmtpPassword};
    secrets.insert(secrets.end(), more_secrets.begin(), more_secrets.end());
    for (const auto& secret : secrets) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << "stdout shows a secret:\n" << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << "stderr shows a secret:\n" << run.err;
    }
  }

  static std::string closed_port() { return std::to_string(konsumen_test::closed_port()); }
};

TEST_F(StartupSecrets, AFailureAtTheBrokerShowsNoSecret) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  testing_support::ScratchDatabase database;
  // The database must let start-up through, so its password is the server's own.
  std::smatch password;
  const std::string admin = testing_support::env("DANALOKA_PG_ADMIN_SOURCE");
  ASSERT_TRUE(std::regex_search(admin, password, std::regex("password=([^ ]+)")));

  expect_no_secret(database.source(), broker_on_closed_port(kBrokerPassword), "Failed to connect to RabbitMQ: dial tcp",
                   {password[1]});
  expect_no_secret(database.source(), std::string("amqp://nobody:") + kBrokerPassword + "@127.0.0.1:99999/",
                   // A URL that does not parse is a bad setting, refused before anything connects.
                   "invalid setting BROKER_URL: broker URL: invalid port", {password[1]});
}

TEST_F(StartupSecrets, AFailureAtTheDatabaseShowsNoSecret) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  const std::string broker = broker_on_closed_port(kBrokerPassword);
  const std::string unreachable = std::string("user=danaloka password=") + kDatabasePassword +
                                  " host=127.0.0.1 port=" + closed_port() + " dbname=danaloka sslmode=disable";
  expect_no_secret(unreachable, broker, "register db Ping `default`, ");
  expect_no_secret(std::string("user=danaloka password=") + kDatabasePassword + " host=127.0.0.1 port=none", broker,
                   "register db Ping `default`, ");

  // A later keyword wins, so this is the real server with a wrong password.
  const std::string refused = testing_support::env("DANALOKA_PG_ADMIN_SOURCE") + " password=" + kDatabasePassword;
  expect_no_secret(refused, broker, "password authentication failed");
}

}  // namespace
