// The relay as a whole, with the built binary: a relay that goes away is marked down once, the
// mails wait in their queue while it is probed, and delivery resumes when it answers again, with
// nothing lost and nothing sent twice; a relay that refuses the credentials stays down; a stop
// that reaches its time-out says what it left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_support.hpp"
#include "e2e/worker_queues.hpp"
#include "support/ports.hpp"

namespace {

using namespace worker_test;

const std::string kDownLine = " The mail relay is down";
const std::string kUpLine = " The mail relay answers again; delivering\n";

size_t lines_of(const testing_support::Process& process) {
  return count_of(process.out(), "\n") + count_of(process.err(), "\n");
}

std::vector<std::string> relay_args(uint16_t port) { return {"--port", std::to_string(port)}; }

class WorkerRelay : public WorkerQueueTest {
 protected:
  // The worker, with its admin listener, sending to 127.0.0.1:`relay_port`.
  std::unique_ptr<testing_support::Process> start(uint16_t relay_port, Env extra = {}) {
    admin_port_ = testing_support::closed_port();
    Env env = {{"BROKER_URL", testing_support::env("BROKER_URL")},
               {"DATABASE_SOURCE", testing_support::env("DATABASE_SOURCE")},
               {"SMTP_HOST", "127.0.0.1"},
               {"SMTP_PORT", std::to_string(relay_port)},
               {"SMTP_USERNAME", std::nullopt},
               {"SMTP_PASSWORD", std::nullopt},
               {"MAIL_SENDER", kSender},
               {"ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port_)}};
    for (auto& [name, value] : extra) env[name] = value;
    auto worker = start_worker(env, workdir_);
    EXPECT_TRUE(worker->wait_for_err("Waiting for messages", 30s)) << worker->err();
    return worker;
  }

  std::string admin(const std::string& target) {
    const auto reply = http_test::request(admin_port_, "GET", target);
    return reply ? std::to_string(reply->status) + " " + reply->body : "no answer";
  }

  uint16_t admin_port_ = 0;
};

TEST_F(WorkerRelay, ARelayThatGoesAwayIsProbedAndMailResumesWithNothingLostOrSentTwice) {
  const uint16_t port = testing_support::closed_port();
  std::multiset<std::string> expected, mailed;
  auto relay = std::make_unique<Relay>(relay_args(port));
  auto worker = start(port);
  for (int i = 0; i < 10; ++i) {
    raw_.publish(kQueue, body_for("before" + std::to_string(i)));
    expected.insert("before" + std::to_string(i) + "@example.com");
  }
  ASSERT_TRUE(relay->wait_for_mails(10, 30s)) << worker->err();
  mailed = recipients(*relay);
  relay.reset();  // the relay is gone: its port refuses connections

  const size_t lines_before = lines_of(*worker);
  for (int i = 0; i < 40; ++i) {
    raw_.publish(kQueue, body_for("during" + std::to_string(i)));
    expected.insert("during" + std::to_string(i) + "@example.com");
  }
  ASSERT_TRUE(worker->wait_for_err(kDownLine, 30s)) << worker->err();
  // The sends under way when it went down end, and then the outage writes nothing more while
  // it lasts: no message is tried, and probes that fail as the outage began say nothing.
  std::this_thread::sleep_for(1s);
  const size_t lines_at_down = lines_of(*worker);
  EXPECT_LE(lines_at_down - lines_before, 2 * 16 + 1) << worker->out() << worker->err();
  EXPECT_EQ(admin("/ready"), R"(200 {"database":"up","broker":"up","relay":"down"})");
  EXPECT_NE(admin("/metrics").find("\ndanaloka_mail_relay_up 0\n"), std::string::npos);
  std::this_thread::sleep_for(3s);  // three probes or so
  EXPECT_EQ(lines_of(*worker), lines_at_down) << worker->out() << worker->err();
  // The mails wait in their own queue, ready for whoever takes them.
  EXPECT_EQ(raw_.count(kQueue), 40u);

  relay = std::make_unique<Relay>(relay_args(port));
  // The next probe is due within 1 s; the limits only catch a worker that never resumes.
  ASSERT_TRUE(relay->wait_for_mails(1, 10s)) << worker->err();
  ASSERT_TRUE(relay->wait_for_mails(40, 30s)) << relay->mails().size() << " mailed\n" << worker->err();
  for (const auto& recipient : recipients(*relay)) mailed.insert(recipient);
  EXPECT_EQ(mailed, expected);
  EXPECT_EQ(admin("/ready"), R"(200 {"database":"up","broker":"up","relay":"up"})");
  EXPECT_NE(admin("/metrics").find("\ndanaloka_mail_relay_up 1\n"), std::string::npos);

  const std::string err = worker->err();
  EXPECT_EQ(count_of(err, kDownLine), 1u) << err;
  EXPECT_NE(err.find(kDownLine + " (at connect): dial tcp 127.0.0.1:" + std::to_string(port) +
                     ": connect: connection refused; no mail is tried until it answers a probe\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(count_of(err, kUpLine), 1u) << err;
  EXPECT_EQ(count_of(err, "Sending failed for now"), 0u) << "a mail went to the retry queues\n" << err;
  EXPECT_TRUE(wait_until([&] { return count_in(kQueue) == 0; }, 10s)) << "not all settled";
}

// A relay that answers but refuses the credentials fails every probe as it fails every mail: it
// stays down, with no flapping, until it takes them.
TEST_F(WorkerRelay, ARelayThatRefusesTheCredentialsStaysDown) {
  const uint16_t port = testing_support::closed_port();
  const Env credentials = {{"SMTP_USERNAME", "mailer"}, {"SMTP_PASSWORD", "the-workers-password"}};
  auto relay = std::make_unique<Relay>(relay_args(port), Env{{"RELAY_AUTH", "mailer:another-password"}});
  auto worker = start(port, credentials);
  for (int i = 0; i < 5; ++i) raw_.publish(kQueue, body_for("held" + std::to_string(i)));
  ASSERT_TRUE(worker->wait_for_err(kDownLine + " (at AUTH): 535 ", 30s)) << worker->err();
  std::this_thread::sleep_for(1s);
  const size_t lines_at_down = lines_of(*worker);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lines_of(*worker), lines_at_down) << worker->err();
  EXPECT_EQ(count_of(worker->err(), kUpLine), 0u) << worker->err();
  EXPECT_EQ(relay->mails().size(), 0u);
  EXPECT_EQ(raw_.count(kQueue), 5u);
  EXPECT_EQ(worker->err().find("the-workers-password"), std::string::npos);

  relay.reset();
  relay = std::make_unique<Relay>(relay_args(port), Env{{"RELAY_AUTH", "mailer:the-workers-password"}});
  ASSERT_TRUE(relay->wait_for_mails(5, 30s)) << worker->err();
  EXPECT_EQ(count_of(worker->err(), kDownLine), 1u) << worker->err();
  EXPECT_EQ(count_of(worker->err(), kUpLine), 1u) << worker->err();
  EXPECT_EQ(recipients(*relay), (std::multiset<std::string>{"held0@example.com", "held1@example.com", "held2@example.com",
                                                "held3@example.com", "held4@example.com"}));
}

// Mails still with a relay that does not answer when the stop's time-out comes go back to the
// queue, and the stop says so in one line before it exits 0.
TEST_F(WorkerRelay, AStopThatReachesItsTimeOutSaysWhatItLeft) {
  Relay stalling({"--stall", "60"});
  auto worker = start(stalling.port(), {{"SHUTDOWN_TIMEOUT", "1s"}});
  for (int i = 0; i < 3; ++i) raw_.publish(kQueue, body_for("unfinished" + std::to_string(i)));
  ASSERT_TRUE(wait_until([&] { return count_of(stalling.log(), "stalling ") == 3; }, 30s)) << stalling.log();

  ::kill(worker->pid(), SIGTERM);
  const auto finished = worker->wait(20s);
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  EXPECT_NE(finished.err.find(" The stop reached its time-out of 1000 ms: 3 mails handed back to the queue\n"),
            std::string::npos)
      << finished.err;
  EXPECT_NE(finished.err.find(" Stopped\n"), std::string::npos) << finished.err;
  EXPECT_TRUE(wait_until([&] { return raw_.count(kQueue) == 3; }, 10s)) << raw_.count(kQueue) << " ready";
}

}  // namespace
