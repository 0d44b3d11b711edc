// Helpers for running the built worker against the real broker and a relay of its own: a
// temporary directory, a relay (tests/support/relay.py) on a free port with its mails, the
// worker's environment, and polling waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/servers.hpp"
#include "support/wait.hpp"

namespace worker_test {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// worker_env() does not pass this name on, so it has to match the one the worker uses. The retry
// queues are named after it with a suffix.
inline const std::string kQueue = "sendEmailToKonsumens";
inline const std::string kSender = "welcome@danaloka.test";

using testing_support::wait_until;

// Counts hits that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or
// the search would never move forward.
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // The random number keeps directories of tests running side by side apart.
    path_ = std::filesystem::temp_directory_path() / ("danaloka-worker-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code the removal reports problems without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path() const { return path_.string(); }
  // Only builds the path; the file itself is not created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs the relay script as a child process and reads its results back from the directory where it
// stores the mails, so a test needs no connection to it.
class Relay {
 public:
  explicit Relay(std::vector<std::string> args = {}, Env env = {}) {
    // Port 0 lets the system choose a free port, which the relay then prints in its start line.
    std::vector<std::string> all = {testing_support::source_dir() + "/tests/support/relay.py", "--port", "0",
                                    "--maildir", maildir()};
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<testing_support::Process>(
        "/usr/bin/python3", testing_support::ProcessOptions{.args = all, .env = std::move(env)});
    const std::string marker = "relay listening on 127.0.0.1:";
    // On failure the port stays 0. A constructor cannot use the fatal assertions, so the failure
    // is recorded and the constructor returns.
    if (!process_->wait_for_out(marker, 20s)) {
      ADD_FAILURE() << "the relay did not start: " << process_->err();
      return;
    }
    const std::string out = process_->out();
    // stoi() stops at the first character that is no digit, so whatever follows the number is
    // ignored.
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
  }

  uint16_t port() const { return port_; }
  std::string maildir() const { return dir_.file("mail"); }
  std::string log() const { return process_->out() + process_->err(); }

  // The stored mails in arrival order, each with the relay's X- lines first.
  std::vector<std::string> mails() const {
    std::vector<std::filesystem::path> names;
    // Until the mail directory exists the iterator is simply empty, so polling before the first
    // mail gives an empty list and no exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(maildir(), ignored)) {
      if (entry.path().extension() == ".eml") names.push_back(entry.path());
    }
    // Directory iteration has no set order. Sorting gives arrival order because the relay's file
    // names sort that way.
    std::sort(names.begin(), names.end());
    std::vector<std::string> mails;
    for (const auto& name : names) {
      std::ifstream file(name, std::ios::binary);
      std::stringstream content;
      content << file.rdbuf();
      mails.push_back(content.str());
    }
    return mails;
  }

  // Reads the directory afresh on each poll. More mails than asked for also satisfy it, so tests
  // that need an exact number check the size afterwards.
  bool wait_for_mails(size_t count, std::chrono::milliseconds limit) const {
    return wait_until([&] { return mails().size() >= count; }, limit);
  }

 private:
  // Must stay before process_: members are destroyed in reverse order, so the process object goes
  // before its mail directory.
  TempDir dir_;
  std::unique_ptr<testing_support::Process> process_;
  uint16_t port_ = 0;
};

// The mail as the worker sent it, without the relay's X- lines.
inline std::string sent_text(const std::string& stored) {
  // Each round steps over one X- line and its line end. The worker's own text starts with From,
  // which ends the loop.
  size_t at = 0;
  while (stored.compare(at, 2, "X-") == 0) at = stored.find("\r\n", at) + 2;
  return stored.substr(at);
}

// The value of one of the relay's X- lines.
inline std::string relay_header(const std::string& stored, const std::string& name) {
  // The colon and space keep a name from matching a longer one that begins the same way.
  const std::string key = name + ": ";
  const size_t at = stored.find(key);
  // A missing line gives an empty string, while an empty recipient is stored as <> and so can be
  // told apart.
  if (at == std::string::npos) return "";
  // For "X-TLS: yes" at position 0 the key takes 7 characters and the line ends at 10, which
  // leaves 3 for the value.
  return stored.substr(at + key.size(), stored.find("\r\n", at) - at - key.size());
}

// The worker's settings from the environment of the servers, with the relay's port.
inline Env worker_env(const Relay& relay) {
  // The two login settings are present without a value, so a plain relay is the default; the TLS
  // test fills them in.
  return Env{{"BROKER_URL", testing_support::env("BROKER_URL")},
             {"DATABASE_SOURCE", testing_support::env("DATABASE_SOURCE")},
             {"SMTP_HOST", "127.0.0.1"},
             {"SMTP_PORT", std::to_string(relay.port())},
             {"SMTP_USERNAME", std::nullopt},
             {"SMTP_PASSWORD", std::nullopt},
             {"MAIL_SENDER", kSender}};
}

inline std::unique_ptr<testing_support::Process> start_worker(const Env& env, const TempDir& workdir) {
  return std::make_unique<testing_support::Process>(
      testing_support::danaloka_binary(),
      testing_support::ProcessOptions{.env = env, .working_directory = workdir.path()});
}

// A macro, so that the checks expand inside the calling SetUp; the do-while makes it behave as one
// statement.
#define REQUIRE_WORKER_SERVERS()               \
  do {                                         \
    REQUIRE_SERVER_SETTING("BROKER_URL");      \
    REQUIRE_SERVER_SETTING("DATABASE_SOURCE"); \
  } while (0)

}  // namespace worker_test
