// Readiness follows the servers: /ready answers 503 naming what is down while PostgreSQL or the
// broker is stopped, and 200 again once it is back; and a database outage under load gives a few
// error lines a second, not one per failed request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/konsumen_support.hpp"
#include "e2e/service_support.hpp"
#include "e2e/worker_support.hpp"

namespace {

using namespace service_test;

std::optional<Reply> ready(const Service& service) { return request(service.admin(), "GET", "/ready"); }

// Waits for /ready to answer `status` with `body`; on failure says what it answered last.
::testing::AssertionResult ready_says(const Service& service, int status, const std::string& body) {
  std::string last = "no answer";
  const bool said = worker_test::wait_until(
      [&] {
        const auto reply = ready(service);
        if (reply) last = std::to_string(reply->status) + " " + reply->body;
        return reply && reply->status == status && reply->body == body;
      },
      60s);
  if (said) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "/ready last answered " << last;
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
    database_.emplace();
  }
  void TearDown() override {
    // Whatever happened, the servers run again for the tests after this one.
    testing_support::services("start postgres rabbitmq");
  }
  std::optional<testing_support::ScratchDatabase> database_;
};

TEST_F(Readiness, FollowsTheDatabaseAndTheBroker) {
  REQUIRE_SERVER_SETTING("BROKER_URL");
  // A virtual host of its own: a message that an earlier test left on the welcome-mail queue would
  // send this worker to its closed relay port and take the relay down.
  konsumen_test::ScratchVhost vhost;
  Service service(*database_, {{"BROKER_URL", vhost.url()}});
  ASSERT_TRUE(ready_says(service, 200, R"({"database":"up","broker":"up","relay":"up"})"));

  ASSERT_EQ(testing_support::services("stop postgres"), 0);
  EXPECT_TRUE(ready_says(service, 503, R"({"database":"down","broker":"up","relay":"up"})"));
  EXPECT_EQ(request(service.admin(), "GET", "/live")->status, 200) << "alive while not ready";
  ASSERT_EQ(testing_support::services("start postgres"), 0);
  EXPECT_TRUE(ready_says(service, 200, R"({"database":"up","broker":"up","relay":"up"})"));

  ASSERT_EQ(testing_support::services("stop rabbitmq"), 0);
  EXPECT_TRUE(ready_says(service, 503, R"({"database":"up","broker":"down","relay":"up"})"));
  ASSERT_EQ(testing_support::services("start rabbitmq"), 0);
  EXPECT_TRUE(ready_says(service, 200, R"({"database":"up","broker":"up","relay":"up"})"));
}

TEST_F(Readiness, ADatabaseOutageUnderLoadGivesAFewErrorLinesASecond) {
  Service service(*database_);
  ASSERT_EQ(request(service.api(), "GET", "/konsumen/")->status, 200);
  ASSERT_EQ(testing_support::services("stop postgres"), 0);

  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  // Statements wait for a connection while the pool cannot open one, so many clients make the load.
  const auto until = std::chrono::steady_clock::now() + 6s;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        const auto reply = request(service.api(), "GET", "/konsumen/");
        if (reply && reply->status == 500) ++failed;
      }
    });
  }
  for (auto& client : clients) client.join();
  std::this_thread::sleep_for(1500ms);  // the count of what was held back comes out within a second
  ASSERT_EQ(testing_support::services("start postgres"), 0);

  const std::string out = service.process().out();
  const size_t error_lines = worker_test::count_of(out, " [E] ");
  EXPECT_GE(failed.load(), 50) << "the outage was not under load";
  // One line a second, and one more with the count of those held back.
  EXPECT_LE(error_lines, 20u) << failed.load() << " failed requests\n" << out;
  EXPECT_NE(out.find("held back)"), std::string::npos) << out;
}

}  // namespace
