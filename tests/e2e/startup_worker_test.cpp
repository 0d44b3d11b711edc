// Start-up through to the worker against the real broker (in a virtual host of this test's own):
// arguments other than a first "orm" are ignored, the start-up lines can be read whole while the
// process runs, and a killed worker leaves nothing consuming.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/konsumen_support.hpp"
#include "e2e/worker_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

// The number of consumers on `queue`, or nothing when the queue does not exist (or the broker
// cannot be asked).
std::optional<uint32_t> consumers_of(const platform::amqp::Url& url, const std::string& queue) {
  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  std::optional<uint32_t> consumers;
  timeval limit{10, 0};
  if (amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &limit) == AMQP_STATUS_OK &&
      amqp_login(connection, url.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, url.user.c_str(),
                 url.password.c_str())
              .reply_type == AMQP_RESPONSE_NORMAL &&
      amqp_channel_open(connection, 1) != nullptr) {
    const auto* declared =
        amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue.c_str()), /*passive=*/1, 0, 0, 0, amqp_empty_table);
    if (declared != nullptr) {
      consumers = declared->consumer_count;
      amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
    }
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(connection);
  return consumers;
}

class StartupWorker : public konsumen_test::ScratchBrokerTest {
 protected:
  void SetUp() override {
    ScratchBrokerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    database_.emplace();
  }

  worker_test::Env env() const {
    return {{"BROKER_URL", vhost_->url()},
            {"DATABASE_SOURCE", database_->source()},
            {"SMTP_HOST", "127.0.0.1"},
            {"SMTP_PORT", std::to_string(konsumen_test::closed_port())},
            {"SMTP_USERNAME", "mailer"},
            {"SMTP_PASSWORD", kSmtpPassword},
            {"MAIL_SENDER", worker_test::kSender},
            {"APP_RUNMODE", std::nullopt},
            {"APP_CONFIG_PATH", std::nullopt},
            {"HTTP_LISTEN", std::nullopt}};
  }

  static constexpr const char* kSmtpPassword = "Smtp-Secret-3Kd5";
  std::optional<testing_support::ScratchDatabase> database_;
  worker_test::TempDir workdir_;
};

TEST_F(StartupWorker, ArgumentsOtherThanAFirstOrmAreIgnoredAndTheWorkerStarts) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--help"}, {"ORM", "syncdb"}, {"sqlall", "orm", "help"}};
  const std::regex filters_line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[D\]  Filters init\.\.\. \n)");
  const std::regex waiting_line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[\*\] Waiting for messages\. To exit press CTRL\+C\n$)");

  for (const auto& args : argument_lists) {
    SCOPED_TRACE(args.front());
    testing_support::Process worker(testing_support::danaloka_binary(),
                                    {.args = args, .env = env(), .working_directory = workdir_.path()});
    // Both lines can be read while the process still runs: nothing holds them in a buffer.
    ASSERT_TRUE(worker.wait_for_out("Filters init... \n", 30s)) << worker.out() << worker.err();
    ASSERT_TRUE(worker.wait_for_err("Waiting for messages. To exit press CTRL+C\n", 30s))
        << worker.out() << worker.err();
    ASSERT_TRUE(worker.running());
    EXPECT_TRUE(worker_test::wait_until([&] { return consumers_of(url_, worker_test::kQueue) == 1u; }, 10s));

    const std::string out = worker.out();
    const std::string err = worker.err();
    EXPECT_TRUE(std::regex_search(out, filters_line)) << out;
    EXPECT_EQ(out.back(), '\n');
    // One start-up synchronisation, and no command mode.
    EXPECT_EQ(worker_test::count_of(out, "table `konsumens`"), 1u) << out;
    EXPECT_EQ(out.find("orm command usage"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(err, waiting_line)) << err;
    EXPECT_EQ((out + err).find(kSmtpPassword), std::string::npos);

    worker.kill_now(SIGKILL);
    worker.wait();
    // The broker drops the consumer with the killed process's connection.
    EXPECT_TRUE(worker_test::wait_until([&] { return consumers_of(url_, worker_test::kQueue).value_or(0) == 0; }, 10s));
  }
  expect_no_connection_left();
}

}  // namespace
