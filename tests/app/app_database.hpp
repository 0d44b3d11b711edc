// Application tests through the router, without sockets, against a real database of their own:
// one database per test process (ctest runs each test in a process of its own), made on first
// use, registered as the alias "default" with the tables synchronised, emptied before every test
// and dropped when the process ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "controllers/services.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"
#include "support/io_threads.hpp"

namespace app_testing {

// Creates and registers the database once; false (with the reason) when that fails.
bool open_database(std::string& reason);

// The database alias "default", started on io_threads().
platform::orm::Database& db();

// The io threads the database pool runs on; tests may run coroutines there.
testing_support::IoThreads& io_threads();

// Runs one statement (with $n parameters); fails the test on error. Returns the first column of
// the first row, or "" when there is none.
std::string sql(const std::string& statement, const std::vector<platform::orm::Value>& args = {});

// Inserts a consumer / transaction / instalment directly and returns its id.
int64_t add_konsumen(const std::string& name);
int64_t add_transaksi(int64_t id_konsumen, const std::string& kontrak, int64_t otr = 1000);
int64_t add_detail(int64_t id_transaksi, int64_t bulan, int64_t cicilan = 100);

// The sender the routes of api() are bound to. It hands each message to the sender a test chose,
// or, while none is chosen, fails it as an unreachable broker would; either way it counts it.
class TestSender final : public controllers::MessageSender {
 public:
  // `target` must outlive its use; nullptr: none.
  void forward_to(controllers::MessageSender* target) { target_ = target; }
  // Messages handed to this sender since the process began.
  int handed() const { return handed_; }
  boost::asio::awaitable<platform::Status> send(std::string_view queue, std::string body) override;

 private:
  std::atomic<controllers::MessageSender*> target_{nullptr};
  std::atomic<int> handed_{0};
};
TestSender& messages();

// What the routes of api() are bound to: db() and messages(). The database must be open.
const controllers::Services& services();

// The records API as main sets it up: routes, then the CORS filter.
const platform::web::Router& api();

// The router's reply; a streamed body is run to its end and stands in `body`, as a client reads it.
platform::web::Response call(const std::string& method, const std::string& target, const std::string& body = "");

// A GET whose streamed body (if any) is collected piece by piece by a writer that takes each at once.
struct Streamed {
  platform::web::Response response;  // body: the pieces joined
  bool streamed = false;
  std::vector<std::string> pieces;
  platform::Status end;  // what the producer returned
};
Streamed get_streamed(const std::string& target);

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace app_testing
