// The built binary run as a service for the operator's tests: the API and admin listeners on
// ports of their own, a database of its own, HTTP requests over loopback, and a clean stop.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "e2e/http_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace service_test {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

using http_test::Reply;
using http_test::request;

// Runs one danaloka process for as long as the object lives. The constructor picks the ports,
// makes a working directory, builds the environment and starts the process, then polls `/live` on
// the admin port until it answers. Tests then send requests to api() and admin(). The destructor
// ends the process and removes the directory.
class Service {
 public:
  // Starts danaloka on `database` and waits until both listeners answer.
  Service(const testing_support::ScratchDatabase& database, const Env& extra = {})
      : api_port_(testing_support::closed_port()), admin_port_(testing_support::closed_port()) {
    // Named after the database, so services on different databases keep apart. Two on the same
    // database would share the directory, and the first to end would remove it.
    directory_ = std::filesystem::temp_directory_path() / ("danaloka_service_" + database.name());
    std::filesystem::create_directories(directory_);
    testing_support::ProcessOptions options;
    options.working_directory = directory_.string();
    options.env = {{"DATABASE_SOURCE", database.source()},
                   {"HTTP_LISTEN", "127.0.0.1:" + std::to_string(api_port_)},
                   {"ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port_)},
                   {"SMTP_HOST", "127.0.0.1"},
                   {"SMTP_PORT", std::to_string(testing_support::closed_port())},
                   {"APP_RUNMODE", std::nullopt},
                   {"APP_CONFIG_PATH", std::nullopt},
                   {"API_TOKEN", std::nullopt},
                   {"API_TOKEN_FILE", std::nullopt},
                   {"API_READ_TOKENS", std::nullopt},
                   {"API_READ_TOKENS_FILE", std::nullopt},
                   {"ACCESS_LOG", std::nullopt},
                   {"HTTP_CLIENT_CONNECTIONS", std::nullopt}};
    // Applied last, so a test's value replaces the default of the same name.
    for (const auto& [name, value] : extra) options.env[name] = value;
    process_.emplace(testing_support::danaloka_binary(), options);
    // Up to 400 tries with 50 ms between them, about 20 seconds plus the time of the requests. A
    // process that has ended stops the wait early.
    for (int attempt = 0; attempt < 400; ++attempt) {
      if (request(admin_port_, "GET", "/live")) return;
      if (!process_->running()) break;
      std::this_thread::sleep_for(50ms);
    }
    // Records a failure but does not throw, so the object exists and the test goes on.
    ADD_FAILURE() << "the service did not come up\n" << process_->out() << process_->err();
  }
  ~Service() {
    // The process must be gone before its working directory is removed. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  uint16_t api() const { return api_port_; }
  uint16_t admin() const { return admin_port_; }
  testing_support::Process& process() { return *process_; }

 private:
  uint16_t api_port_;
  uint16_t admin_port_;
  std::filesystem::path directory_;
  // Optional because the process can only be started once the constructor body has prepared the
  // directory and options.
  std::optional<testing_support::Process> process_;
};

}  // namespace service_test
