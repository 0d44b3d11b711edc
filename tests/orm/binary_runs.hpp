// Running the built danaloka against a scratch database, with the broker pointed at a port on
// which a listener of the test notices any connection attempt.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

// A listening socket on a free loopback port that never accepts.
class BrokerTrap {
 public:
  BrokerTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(address.sin_port);
  }
  ~BrokerTrap() { ::close(fd_); }

  std::string url() const { return "amqp://nobody:nothing@127.0.0.1:" + std::to_string(port_) + "/"; }

  // True when someone connected (the kernel completed a handshake on our backlog).
  bool contacted() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline ProcessOptions danaloka_options(const std::vector<std::string>& args, const std::string& source,
                                       const BrokerTrap& broker) {
  ProcessOptions options;
  options.args = args;
  options.env["DATABASE_SOURCE"] = source;
  options.env["BROKER_URL"] = broker.url();
  options.env["APP_CONFIG_PATH"] = std::nullopt;
  options.env["APP_RUNMODE"] = std::nullopt;
  return options;
}

// Runs `danaloka ARGS` to its end, with `settings` added to its environment.
inline Finished run_danaloka(const std::vector<std::string>& args, const std::string& source,
                             const std::map<std::string, std::string>& settings = {}) {
  BrokerTrap broker;
  ProcessOptions options = danaloka_options(args, source, broker);
  for (const auto& [name, value] : settings) options.env[name] = value;
  Finished finished = run(danaloka_binary(), options, std::chrono::seconds(60));
  EXPECT_FALSE(broker.contacted()) << "the schema command mode must not reach the broker";
  return finished;
}

// The framework's first line, "Filters init..." at debug level, taken off the front of `out`;
// fails the test when it is not there.
inline std::string after_filters_line(const std::string& out) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[D\]  Filters init\.\.\. \n)");
  std::smatch match;
  if (!std::regex_search(out, match, line)) {
    ADD_FAILURE() << "no \"Filters init...\" line at the start of:\n" << out;
    return out;
  }
  return out.substr(static_cast<size_t>(match.length(0)));
}

}  // namespace testing_support
