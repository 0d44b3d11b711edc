// For tests of the built worker on the broker's default virtual host: its queue and retry queues
// emptied before and after each test, message counts asked of the node, and the recipients a
// relay got.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "amqp/broker_helper.hpp"
#include "app/konsumen_support.hpp"
#include "e2e/worker_support.hpp"

namespace worker_test {

// A welcome request for `name`@example.com.
inline std::string body_for(const std::string& name) {
  return R"({"Email":")" + name + R"(@example.com","Full_name":")" + name + R"("})";
}

// The messages in a queue of the default virtual host, ready or with a consumer; 0 while it does
// not exist. Asked of the node, since a passive declaration of a missing queue would end the
// asking channel.
inline uint32_t count_in(const std::string& queue) {
  std::istringstream rows(konsumen_test::rabbitmqctl({"list_queues", "--no-table-headers", "name", "messages"}));
  for (std::string name, messages; rows >> name >> messages;) {
    if (name == queue) return static_cast<uint32_t>(std::stoul(messages));
  }
  return 0;
}

inline std::multiset<std::string> recipients(const Relay& relay) {
  std::multiset<std::string> all;
  for (const auto& mail : relay.mails()) all.insert(relay_header(mail, "X-RcptTo"));
  return all;
}

class WorkerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WORKER_SERVERS();
    ASSERT_TRUE(raw_.ok());
    clear();
    raw_.declare(kQueue, /*durable=*/false);
  }
  void TearDown() override {
    if (raw_.ok()) clear();
  }
  void clear() {
    raw_.remove(kQueue);
    for (int seconds : {5, 10, 20, 40, 80, 160, 300}) raw_.remove(kQueue + ".retry." + std::to_string(seconds) + "s");
  }

  amqp_test::RawBroker raw_;
  TempDir workdir_;
};

}  // namespace worker_test
