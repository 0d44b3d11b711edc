// What the kernel alone takes for one kept-alive HTTP exchange on loopback: each of THREADS
// threads runs a bare epoll loop on a listener of its own (SO_REUSEPORT) and answers every
// request head it reads with the bytes of REPLY_FILE, unchanged. No parsing, no database. The
// API benchmark runs it under the same load as danaloka, so that danaloka's CPU per request can
// be set against what the kernel alone takes to receive a request and send a reply.
//
// Usage: floor PORT THREADS REPLY_FILE. Listens on 127.0.0.1 only; runs until killed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int listener(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
    perror("floor: listen");
    std::exit(1);
  }
  return fd;
}

void watch(int poller, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
}

// Counts the request heads in what one read brought; a head split over two reads is counted in
// the read that ends it, as the load generator sends each head in one piece.
int heads_in(std::string_view bytes) {
  int heads = 0;
  for (size_t at = bytes.find("\r\n\r\n"); at != std::string_view::npos; at = bytes.find("\r\n\r\n", at + 4)) ++heads;
  return heads;
}

void serve(int port, const std::string& reply) {
  const int accepting = listener(port);
  const int poller = epoll_create1(0);
  watch(poller, accepting);
  std::array<epoll_event, 256> events;
  std::array<char, 16384> buffer;
  for (;;) {
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == accepting) {
        for (int client; (client = accept4(accepting, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          const int on = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          watch(poller, client);
        }
        continue;
      }
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      for (int heads = heads_in({buffer.data(), static_cast<size_t>(got)}); heads > 0; --heads)
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor PORT THREADS REPLY_FILE\n");
    return 2;
  }
  std::ifstream file(argv[3], std::ios::binary);
  const std::string reply{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const int port = std::atoi(argv[1]);
  std::vector<std::thread> loops;
  for (int i = 0; i < std::atoi(argv[2]); ++i) loops.emplace_back(serve, port, std::cref(reply));
  for (auto& loop : loops) loop.join();
}
