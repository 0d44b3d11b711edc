// One HTTP/1.1 request to the built binary on the loopback interface, read to the end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/ports.hpp"

namespace http_test {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `bytes` on a connection of its own and returns what comes back, read until the server
// closes the connection, `complete` (when given) says the answer is whole, or 10 s pass without a
// byte; empty when no connection could be made.
inline std::string send_and_read(uint16_t port, std::string_view bytes,
                                 const std::function<bool(const std::string&)>& complete = {}) {
  const int fd = testing_support::connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[8192];
  while (!complete || !complete(received)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return received;
}

// One request on a connection of its own ("Connection: close"), read to the end.
inline std::optional<Reply> request(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body = "", const std::string& extra_headers = "") {
  const std::string text = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra_headers +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string received = send_and_read(port, text);
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply reply;
  reply.head = received.substr(0, end + 2);
  reply.status = std::stoi(received.substr(9, 3));
  reply.body = received.substr(end + 4);
  if (reply.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // Listings are chunked: the body is the chunks joined (the test needs the whole reply).
    std::string chunks = std::move(reply.body);
    reply.body.clear();
    size_t at = 0;
    while (true) {
      const size_t line_end = chunks.find("\r\n", at);
      if (line_end == std::string::npos) return std::nullopt;
      const size_t size = std::stoul(chunks.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      reply.body.append(chunks, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
  }
  return reply;
}

}  // namespace http_test
