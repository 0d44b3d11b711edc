// A broker restart under a running worker: the worker says it lost the connection, reconnects,
// declares and subscribes again, and mails the next message. Restarts the shared broker, so it
// runs alone.

#include <gtest/gtest.h>

#include <string>

#include "amqp/broker_helper.hpp"
#include "e2e/worker_support.hpp"

namespace {

using namespace worker_test;

TEST(BrokerRestart, TheWorkerReconnectsAndMailsTheNextMessage) {
  REQUIRE_WORKER_SERVERS();
  REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    raw.remove(kQueue);
  }
  Relay relay;
  TempDir workdir;
  auto worker = start_worker(worker_env(relay), workdir);
  ASSERT_TRUE(worker->wait_for_err("Waiting for messages", 30s)) << worker->out() << worker->err();
  {
    amqp_test::RawBroker raw;
    raw.publish(kQueue, R"({"Email":"before@example.com","Full_name":"Before"})");
  }
  ASSERT_TRUE(relay.wait_for_mails(1, 30s)) << worker->out() << worker->err();

  ASSERT_EQ(testing_support::services("restart rabbitmq"), 0);
  ASSERT_TRUE(worker->wait_for_err("Reconnected to RabbitMQ", 120s)) << worker->err();
  EXPECT_NE(worker->err().find("Lost the connection to RabbitMQ: "), std::string::npos) << worker->err();
  EXPECT_TRUE(worker->running());
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    raw.publish(kQueue, R"({"Email":"after@example.com","Full_name":"After"})");
  }
  ASSERT_TRUE(relay.wait_for_mails(2, 30s)) << worker->out() << worker->err();
  EXPECT_EQ(relay_header(relay.mails()[1], "X-RcptTo"), "after@example.com");
  worker->kill_now(9);
  amqp_test::RawBroker raw;
  raw.remove(kQueue);
}

}  // namespace
