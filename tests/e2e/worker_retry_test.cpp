// The worker's concurrency and its retries through the broker, with the built binary: a recipient
// the relay defers for ever never holds back the others and is tried again on schedule; messages
// waiting to be tried again survive a killed worker; in quorum mode a due message stays on its
// retry queue until the mail queue takes it; a message past the retry limit is given up with a
// bounce line; one session or sixteen, everything is delivered once.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/worker_queues.hpp"

namespace {

using namespace worker_test;

const std::string kFirstRetryQueue = kQueue + ".retry.5s";

// The messages waiting in the retry queues of every pause, and those in the worker's own queue
// (ready or with the worker), asked of the node at once.
struct Waiting {
  uint32_t in_retry = 0;
  uint32_t in_queue = 0;
};
Waiting waiting() {
  std::istringstream rows(konsumen_test::rabbitmqctl({"list_queues", "--no-table-headers", "name", "messages"}));
  Waiting counts;
  for (std::string name, messages; rows >> name >> messages;) {
    if (name == kQueue) counts.in_queue += static_cast<uint32_t>(std::stoul(messages));
    if (name.starts_with(kQueue + ".retry.")) counts.in_retry += static_cast<uint32_t>(std::stoul(messages));
  }
  return counts;
}

using WorkerRetry = WorkerQueueTest;

TEST_F(WorkerRetry, AStuckRecipientNeverHoldsBackTheOthersAndIsTriedAgainOnSchedule) {
  raw_.publish(kQueue, body_for("stuck"));
  for (int i = 0; i < 200; ++i) raw_.publish(kQueue, body_for("user" + std::to_string(i)));

  Relay relay({"--reject-rcpt", "stuck", "--reject-reply", "450 4.2.1 Mailbox busy"});
  auto worker = start_worker(worker_env(relay), workdir_);
  const auto received_stuck = "Received a message: " + body_for("stuck");
  ASSERT_TRUE(worker->wait_for_err(received_stuck, 30s)) << worker->err();
  const auto first_attempt = std::chrono::steady_clock::now();

  ASSERT_TRUE(relay.wait_for_mails(200, 10s)) << relay.mails().size() << " mailed\n" << worker->err();
  const auto mailed = recipients(relay);
  EXPECT_EQ(mailed.size(), 200u);
  EXPECT_EQ(mailed.count("stuck@example.com"), 0u);

  // The first pause is 5 s: the second attempt comes then, not sooner.
  ASSERT_TRUE(wait_until([&] { return count_of(worker->err(), received_stuck) == 2; }, 30s)) << worker->err();
  EXPECT_GE(std::chrono::steady_clock::now() - first_attempt, 4500ms);
  EXPECT_GE(count_of(worker->out(), "450 4.2.1 Mailbox busy\n"), 1u) << worker->out();
  // The line follows the relay's refusal of the second attempt.
  EXPECT_TRUE(worker->wait_for_err("Sending failed for now; trying the same message again in 10s", 10s))
      << "the second pause doubles\n"
      << worker->err();
}

TEST_F(WorkerRetry, MessagesWaitingToBeTriedAgainSurviveAKilledWorker) {
  // Two: the same deferral for a third recipient in a row would be the relay's, not theirs.
  for (const char* name : {"later1", "later2"}) raw_.publish(kQueue, body_for(name));

  {
    Relay refusing({"--reject-rcpt", "later", "--reject-reply", "451 4.3.0 Try again later"});
    auto worker = start_worker(worker_env(refusing), workdir_);
    // Both wait in a retry queue, none is with the worker. (Any retry queue: the pauses
    // double, and asking the node can take longer than the first one when the machine is busy.)
    ASSERT_TRUE(wait_until(
        [&] {
          const Waiting now = waiting();
          return now.in_retry == 2 && now.in_queue == 0;
        },
        60s))
        << worker->err();
    worker->kill_now(9);
    (void)worker->wait(10s);
  }

  Relay relay;
  auto worker = start_worker(worker_env(relay), workdir_);
  // Up to the longest pause they may wait in by now, and a margin that only catches hangs.
  ASSERT_TRUE(relay.wait_for_mails(2, 120s)) << worker->err();
  EXPECT_EQ(recipients(relay), (std::multiset<std::string>{"later1@example.com", "later2@example.com"}));
  EXPECT_TRUE(wait_until(
      [&] {
        const Waiting now = waiting();
        return now.in_queue == 0 && now.in_retry == 0;
      },
      10s));
}

TEST_F(WorkerRetry, AMessagePastTheRetryLimitIsGivenUpWithABounceLine) {
  const auto two_hours_ago = static_cast<int32_t>(std::time(nullptr) - 2 * 3600);
  raw_.publish_with_headers(kQueue, body_for("gone"), "x-note", "from an earlier try", "x-danaloka-first-attempt",
                            two_hours_ago);

  Relay relay({"--reject-rcpt", "gone", "--reject-reply", "450 4.2.1 Mailbox busy"});
  Env env = worker_env(relay);
  env["MAIL_RETRY_HOURS"] = "1";
  auto worker = start_worker(env, workdir_);
  ASSERT_TRUE(worker->wait_for_err("Gave up the welcome mail to <gone@example.com>", 30s)) << worker->err();
  EXPECT_NE(worker->err().find("Gave up the welcome mail to <gone@example.com> after 1 attempts in 1 hours: "
                               "450 4.2.1 Mailbox busy\n"),
            std::string::npos)
      << worker->err();
  EXPECT_TRUE(wait_until([&] { return count_in(kQueue) == 0; }, 10s)) << "the given-up message was not settled";
  EXPECT_EQ(count_in(kFirstRetryQueue), 0u);
}

// A retry queue hands a due message back to the mail queue by dead-lettering it. In quorum mode
// the mail queue may be unable to take it at that moment (its leader lost with a node of a
// cluster and not yet elected anew); a broker of one node shows the same with the mail queue gone.
TEST_F(WorkerRetry, InQuorumModeADueMessageStaysUntilTheMailQueueTakesIt) {
  raw_.remove(kQueue);
  Relay refusing({"--reject-rcpt", "due", "--reject-reply", "451 4.3.0 Try again later"});
  Env env = worker_env(refusing);
  env["BROKER_QUEUES"] = "quorum";
  auto worker = start_worker(env, workdir_);
  ASSERT_TRUE(worker->wait_for_err("Waiting for messages", 30s)) << worker->err();
  // From its third attempt on a message waits 20 s: time enough to take the mail queue away.
  raw_.publish_with_headers(kQueue, body_for("due"), "x-note", "tried twice", "x-danaloka-attempt", 2);
  const std::string retry_queue = kQueue + ".retry.20s";
  ASSERT_TRUE(wait_until([&] { return count_in(retry_queue) == 1; }, 30s)) << worker->err();
  worker->kill_now(9);
  (void)worker->wait(10s);
  raw_.remove(kQueue);

  // Due: no longer ready on the retry queue (a passive declaration counts the ready ones)...
  ASSERT_TRUE(wait_until([&] { return raw_.count(retry_queue) == 0; }, 60s));
  // ...but kept there for the mail queue, not dropped.
  EXPECT_EQ(count_in(retry_queue), 1u);
}

TEST_F(WorkerRetry, OneSessionOrSixteenDeliverEverythingOnce) {
  for (const std::string concurrency : {"1", "16"}) {
    SCOPED_TRACE("MAIL_CONCURRENCY=" + concurrency);
    std::multiset<std::string> expected;
    for (int i = 0; i < 60; ++i) {
      const std::string name = "c" + concurrency + "n" + std::to_string(i);
      raw_.publish(kQueue, body_for(name));
      expected.insert(name + "@example.com");
    }
    Relay relay;
    Env env = worker_env(relay);
    env["MAIL_CONCURRENCY"] = concurrency;
    auto worker = start_worker(env, workdir_);
    ASSERT_TRUE(relay.wait_for_mails(60, 60s)) << worker->err();
    ASSERT_TRUE(wait_until([&] { return count_in(kQueue) == 0; }, 10s));
    worker->kill_now(9);
    (void)worker->wait(10s);
    EXPECT_EQ(recipients(relay), expected);
  }
}

}  // namespace
