// A test fixture that runs the built binary as the records API: a database of its own, a working
// directory of its own (no one else's conf/app.conf), and the API on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "orm/scratch_database.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace http_test {

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when there is none.
inline long status_kib(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class ApiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    REQUIRE_SERVER_SETTING("BROKER_URL");
    database_.emplace();
    directory_ = std::filesystem::temp_directory_path() / ("danaloka_api_" + database_->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Starts danaloka with its own database and waits until it answers on its port.
  void start(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    using namespace std::chrono_literals;
    port_ = testing_support::closed_port();
    testing_support::ProcessOptions options;
    options.working_directory = directory_.string();
    options.env["DATABASE_SOURCE"] = database_->source();
    options.env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    options.env["APP_RUNMODE"] = std::nullopt;
    options.env["APP_CONFIG_PATH"] = std::nullopt;
    for (const char* name : {"API_TOKEN", "API_TOKEN_FILE", "API_READ_TOKENS", "API_READ_TOKENS_FILE", "ACCESS_LOG",
                             "HTTP_CLIENT_CONNECTIONS"}) {
      options.env[name] = std::nullopt;
    }
    options.env["CORS_ALLOWED_ORIGINS"] = std::nullopt;
    for (const auto& [name, value] : extra) options.env[name] = value;
    process_.emplace(testing_support::danaloka_binary(), options);
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (const int fd = testing_support::connect_loopback(port_); fd >= 0) {
        ::close(fd);
        return;
      }
      ASSERT_TRUE(process_->running()) << process_->out() << process_->err();
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the API did not come up\n" << process_->out() << process_->err();
  }

  std::optional<testing_support::ScratchDatabase> database_;
  std::filesystem::path directory_;
  std::optional<testing_support::Process> process_;
  uint16_t port_ = 0;
};

}  // namespace http_test
