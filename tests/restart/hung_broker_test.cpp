// A broker that hangs (its node frozen with SIGSTOP) while clients create consumers: the creations
// answer 500 "Error" within their confirm deadline, and the routes that do not publish keep
// answering at once, since no request holds a thread while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "e2e/service_support.hpp"

namespace {

using namespace service_test;

// Lets the node go on however the test ends.
struct FrozenBroker {
  FrozenBroker() { frozen = testing_support::services("pause rabbitmq") == 0; }
  ~FrozenBroker() { testing_support::services("resume rabbitmq"); }
  bool frozen = false;
};

const std::string kKonsumen =
    R"({"Nik":"3171","Full_name":"Ana","Legal_name":"Ana","Email":"ana@example.com","Place_birth":"Bandung",)"
    R"("Date_birth":"1990-05-17","Salary":5000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";

TEST(HungBroker, ReadsKeepAnsweringAndCreationsFailWithinTheirDeadline) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
  testing_support::ScratchDatabase database;
  Service service(database);
  ASSERT_EQ(request(service.api(), "POST", "/konsumen/", kKonsumen)->status, 200) << "the broker works at first";

  FrozenBroker broker;
  ASSERT_TRUE(broker.frozen);
  std::vector<std::future<std::pair<std::optional<Reply>, std::chrono::milliseconds>>> creations;
  for (int i = 0; i < 20; ++i) {
    creations.push_back(std::async(std::launch::async, [&] {
      const auto started = std::chrono::steady_clock::now();
      auto reply = request(service.api(), "POST", "/konsumen/", kKonsumen);
      return std::make_pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started));
    }));
  }
  std::this_thread::sleep_for(300ms);  // the creations are waiting for their confirms now

  std::vector<std::chrono::milliseconds> read_times;
  for (int round = 0; round < 5; ++round) {
    for (const std::string target : {"/konsumen/", "/konsumen/1", "/transaksi/", "/transaksi/1",
                                     "/transaksi/konsumen/1", "/transaksidetails/", "/transaksidetails/1"}) {
      const auto started = std::chrono::steady_clock::now();
      const auto reply = request(service.api(), "GET", target);
      read_times.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
      ASSERT_TRUE(reply) << target;
      EXPECT_EQ(reply->status, 200) << target;
    }
  }
  std::sort(read_times.begin(), read_times.end());
  EXPECT_LT(read_times[read_times.size() / 2], 100ms) << "median read";
  EXPECT_LT(read_times.back(), 1s) << "slowest read";

  for (auto& creation : creations) {
    const auto [reply, took] = creation.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "\"Error\"");
    EXPECT_LT(took, 6s);
  }
}

}  // namespace
