// One HTTP/1.1 request to the built binary on the loopback interface, read to the end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/ports.hpp"

namespace http_test {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a connection of its own ("Connection: close"), read to the end.
inline std::optional<Reply> request(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body = "", const std::string& extra_headers = "") {
  const int fd = testing_support::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string text = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra_headers +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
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
