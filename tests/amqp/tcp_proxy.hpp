// A TCP proxy for broker tests: forwards every accepted connection to a target, records what the
// client sent, can cut all connections at once (a network loss without touching the broker), and
// can stall: forward nothing and accept nothing while the kernel still takes new connections and
// bytes, as with a broker that hangs; and can refuse: close each new connection at once, as with a
// broker that is away. Also decodes the AMQP frames of a recorded client stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"

namespace amqp_test {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, uint16_t target_port) : host_(std::move(target_host)), target_port_(target_port) {
    listener_ = testing_support::listen_loopback(port_);
    ::pipe2(control_, O_CLOEXEC | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~TcpProxy() {
    command('q');
    thread_.join();
    for (auto& pair : pairs_) close_pair(pair);
    ::close(listener_);
    ::close(control_[0]);
    ::close(control_[1]);
  }

  uint16_t port() const { return port_; }

  // Closes every open connection, both sides.
  void cut_all() { command('c'); }
  // Stops forwarding and accepting until resume().
  void stall() { command('s'); }
  void resume() { command('r'); }
  // Closes each new connection as soon as it is accepted, until admit().
  void refuse() { command('x'); }
  void admit() { command('a'); }

  size_t connections() const {
    std::lock_guard lock(mutex_);
    return recorded_.size();
  }

  // What the client of the index-th accepted connection has sent so far.
  std::string client_bytes(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < recorded_.size() ? recorded_[index] : std::string();
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    size_t index = 0;
  };

  void command(char c) { (void)!::write(control_[1], &c, 1); }

  static void close_pair(Pair& pair) {
    if (pair.client >= 0) ::close(pair.client);
    if (pair.server >= 0) ::close(pair.server);
    pair.client = pair.server = -1;
  }

  int connect_target() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool pump(int from, int to, std::string* record) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (record) record->append(buffer, static_cast<size_t>(n));
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{control_[0], POLLIN, 0}, {stalled_ ? -1 : listener_, POLLIN, 0}};
      for (const auto& pair : pairs_) {
        fds.push_back({stalled_ ? -1 : pair.client, POLLIN, 0});
        fds.push_back({stalled_ ? -1 : pair.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char c = 0;
        while (::read(control_[0], &c, 1) == 1) {
          if (c == 'q') return;
          if (c == 'c') {
            for (auto& pair : pairs_) close_pair(pair);
            pairs_.clear();
          }
          if (c == 's') stalled_ = true;
          if (c == 'r') stalled_ = false;
          if (c == 'x') refusing_ = true;
          if (c == 'a') refusing_ = false;
        }
        continue;
      }
      if (fds[1].revents) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 && !refusing_ ? connect_target() : -1;
        if (server < 0) {
          if (client >= 0) ::close(client);
        } else {
          std::lock_guard lock(mutex_);
          pairs_.push_back({client, server, recorded_.size()});
          recorded_.emplace_back();
        }
      }
      // Only the pairs that were polled: a connection accepted just now has no entries in fds.
      const size_t polled = (fds.size() - 2) / 2;
      for (size_t i = 0; i < polled; ++i) {
        const pollfd& client = fds[2 + 2 * i];
        const pollfd& server = fds[3 + 2 * i];
        bool open = true;
        if (client.revents) {
          std::lock_guard lock(mutex_);
          open = pump(pairs_[i].client, pairs_[i].server, &recorded_[pairs_[i].index]);
        }
        if (open && server.revents) open = pump(pairs_[i].server, pairs_[i].client, nullptr);
        if (!open) close_pair(pairs_[i]);
      }
      std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
    }
  }

  std::string host_;
  uint16_t target_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int control_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // proxy thread only
  bool stalled_ = false;     // proxy thread only
  bool refusing_ = false;    // proxy thread only
  mutable std::mutex mutex_;
  std::vector<std::string> recorded_;
  std::thread thread_;
};

// One frame of a client stream: 1 method, 2 content header, 3 content body, 8 heartbeat.
struct Frame {
  uint8_t type = 0;
  uint16_t channel = 0;
  std::string payload;
};

// The frames of a recorded client stream (after the protocol header).
inline std::vector<Frame> frames(const std::string& stream) {
  std::vector<Frame> found;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(stream[i]); };
  const auto u16 = [&](size_t i) { return static_cast<uint16_t>(byte(i) << 8 | byte(i + 1)); };
  size_t at = 8;
  while (at + 7 <= stream.size()) {
    const uint32_t size = static_cast<uint32_t>(u16(at + 3)) << 16 | u16(at + 5);
    if (at + 7 + size + 1 > stream.size()) break;
    found.push_back({byte(at), u16(at + 1), stream.substr(at + 7, size)});
    at += 7 + size + 1;
  }
  return found;
}

// One method frame of a client stream.
struct MethodFrame {
  uint16_t channel = 0;
  uint16_t class_id = 0;
  uint16_t method_id = 0;
  std::string arguments;
};

// The method frames of a recorded client stream.
inline std::vector<MethodFrame> method_frames(const std::string& stream) {
  std::vector<MethodFrame> methods;
  for (const Frame& frame : frames(stream)) {
    if (frame.type != 1 || frame.payload.size() < 4) continue;
    const auto u16 = [&](size_t i) {
      return static_cast<uint16_t>(static_cast<uint8_t>(frame.payload[i]) << 8 |
                                   static_cast<uint8_t>(frame.payload[i + 1]));
    };
    methods.push_back({frame.channel, u16(0), u16(2), frame.payload.substr(4)});
  }
  return methods;
}

}  // namespace amqp_test
