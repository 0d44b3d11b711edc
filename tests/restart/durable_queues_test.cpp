// With BROKER_QUEUES=durable, mail queued in the broker survives a broker restart: 1,000 queued
// welcome mails and a restart midway end with every recipient mailed (a repeat is allowed, a
// loss is not) and nothing left in the queues. Restarts the shared broker, so it runs alone.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "amqp/broker_helper.hpp"
#include "e2e/worker_support.hpp"

namespace {

using namespace worker_test;

constexpr int kMails = 1000;

void remove_mail_queues() {
  amqp_test::RawBroker raw;
  if (!raw.ok()) return;
  raw.remove(kQueue);
  for (int seconds : {5, 10, 20, 40, 80, 160, 300}) raw.remove(kQueue + ".retry." + std::to_string(seconds) + "s");
}

TEST(DurableQueues, QueuedMailSurvivesABrokerRestart) {
  REQUIRE_WORKER_SERVERS();
  REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
  remove_mail_queues();
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    raw.declare(kQueue, /*durable=*/true);
    for (int i = 0; i < kMails; ++i) {
      raw.publish_persistent(kQueue, R"({"Email":"d)" + std::to_string(i) + R"(@example.com","Full_name":"D"})");
    }
  }
  // A slow relay, so that most of the mail is still queued when the broker goes down.
  Relay relay({"--reply-delay", "10"});
  TempDir workdir;
  Env env = worker_env(relay);
  env["BROKER_QUEUES"] = "durable";
  env["MAIL_CONCURRENCY"] = "4";
  auto worker = start_worker(env, workdir);
  ASSERT_TRUE(relay.wait_for_mails(100, 120s)) << worker->err();

  ASSERT_EQ(testing_support::services("restart rabbitmq"), 0);
  ASSERT_TRUE(worker->wait_for_err("Reconnected to RabbitMQ", 120s)) << worker->err();

  std::set<std::string> mailed;
  const bool all_mailed = wait_until(
      [&] {
        for (const auto& mail : relay.mails()) mailed.insert(relay_header(mail, "X-RcptTo"));
        return mailed.size() == static_cast<size_t>(kMails);
      },
      300s);
  EXPECT_TRUE(all_mailed) << mailed.size() << " of " << kMails << " mailed\n" << worker->err();
  amqp_test::RawBroker raw;
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(wait_until([&] { return raw.count(kQueue) == 0; }, 30s)) << raw.count(kQueue) << " left";
  // The count is of messages not yet delivered: a message the broker delivered again after the
  // restart may still be in the worker's hands, mailed a second time. Wait until the relay has
  // taken nothing for a while, so that the worker has settled what it holds.
  size_t seen = relay.mails().size();
  auto quiet_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until(
      [&] {
        const size_t now = relay.mails().size();
        if (now != seen) {
          seen = now;
          quiet_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quiet_since > 3s;
      },
      60s))
      << "the relay kept receiving mail";
  worker->kill_now(9);
  (void)worker->wait(10s);
  EXPECT_EQ(raw.count(kQueue), 0u) << "nothing left after the worker stopped";
  remove_mail_queues();
}

}  // namespace
