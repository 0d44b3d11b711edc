// Broker set-up failures of the built worker: one dated line, the same text again with a trace,
// exit status 2, and never the password.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "amqp/broker_helper.hpp"
#include "e2e/worker_support.hpp"
#include "support/ports.hpp"

namespace {

using namespace worker_test;
using testing_support::closed_port;

// Keeps the user and host of the real broker but swaps the password and port, and ends in a bare
// slash whatever virtual host the URL had. Nothing is percent-encoded, so the parts must not
// contain characters with a meaning in a URL.
std::string url_with(const platform::amqp::Url& url, const std::string& password, uint16_t port) {
  return "amqp://" + url.user + ":" + password + "@" + url.host + ":" + std::to_string(port) + "/";
}

// Each test causes one set-up failure and leaves the checks to expect_fatal(), which runs a worker
// to its end and reads its error output line by line.
class WorkerStartup : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_WORKER_SERVERS(); }

  // Runs the worker with `broker_url` and checks the fatal ending with `text`, after the line
  // `advice` when there is one.
  void expect_fatal(const std::string& broker_url, const std::string& text, const std::string& secret,
                    const std::string& advice = "") {
    // No mail is expected. The relay supplies the port for the settings and proves at the end that
    // nothing was sent.
    Relay relay;
    Env env = worker_env(relay);
    env["BROKER_URL"] = broker_url;
    TempDir workdir;
    auto worker = start_worker(env, workdir);
    const auto finished = worker->wait(60s);
    EXPECT_EQ(finished.exit_status, 2);
    // The group holds what follows the date and time, so the message can be compared exactly.
    const std::regex dated_line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
    std::istringstream err(finished.err);
    std::string first, second;
    // The order is fixed: the dated message, the dated advice if there is one, then the message
    // again without a date.
    std::getline(err, first);
    std::smatch match;
    // A fatal assertion leaves only this function, not the calling test, so clean-up after the
    // call still runs.
    ASSERT_TRUE(std::regex_match(first, match, dated_line)) << finished.err;
    EXPECT_EQ(match[1].str(), text);
    if (!advice.empty()) {
      std::string advice_line;
      std::getline(err, advice_line);
      ASSERT_TRUE(std::regex_match(advice_line, match, dated_line)) << finished.err;
      EXPECT_EQ(match[1].str(), advice);
    }
    std::getline(err, second);
    EXPECT_EQ(second, text);
    EXPECT_NE(finished.err.find("trace:"), std::string::npos);
    EXPECT_EQ(finished.out.find("Waiting for messages"), std::string::npos);
    // The secret must not be empty, since find() reports an empty string at position 0 and the
    // check would fail.
    EXPECT_EQ(finished.err.find(secret), std::string::npos) << "the password was printed";
    EXPECT_EQ(finished.out.find(secret), std::string::npos) << "the password was printed";
    EXPECT_TRUE(relay.mails().empty());
  }
};

TEST_F(WorkerStartup, BrokerDown) {
  const auto url = amqp_test::broker_url();
  const uint16_t port = closed_port();
  expect_fatal(
      url_with(url, "Secret-Down-1", port),
      "Failed to connect to RabbitMQ: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused",
      "Secret-Down-1");
}

TEST_F(WorkerStartup, WrongPassword) {
  const auto url = amqp_test::broker_url();
  // The real port is kept, so the broker itself answers and the failure is its 403 and not a
  // refused connection.
  expect_fatal(url_with(url, "Secret-Wrong-2", url.port),
               "Failed to connect to RabbitMQ: Exception (403) Reason: \"username or password not allowed\"",
               "Secret-Wrong-2");
}

TEST_F(WorkerStartup, QueueExistsAsDurable) {
  amqp_test::RawBroker raw;
  ASSERT_TRUE(raw.ok());
  raw.remove(kQueue);
  // The worker declares the queue as not durable unless told otherwise, so a durable one of the
  // same name provokes the 406.
  raw.declare(kQueue, /*durable=*/true);
  const auto url = amqp_test::broker_url();
  // The unchanged URL is needed here, because the declaration comes only after a successful login.
  // The real password is then the secret that must not show up.
  expect_fatal(testing_support::env("BROKER_URL"),
               "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
               "'durable' for queue '" +
                   kQueue + "' in vhost '" + url.vhost + "': received 'false' but current is 'true'\"",
               url.password,
               "The queue \"" + kQueue +
                   "\" already exists with other attributes than BROKER_QUEUES=transient declares: delete the "
                   "queue, or set BROKER_QUEUES to the mode it was declared with (transient, durable or quorum)");
  raw.remove(kQueue);
}

}  // namespace
