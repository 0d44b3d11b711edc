// The server over real loopback sockets: keep-alive, the limits and their answers, time-outs with
// short settings, the connection cap, and handlers that block without stalling other connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/web/web.hpp"

namespace {

using namespace std::chrono_literals;
using platform::web::Controller;
using platform::web::Router;
using platform::web::Server;
using platform::web::ServerOptions;

// Lets a test hold a handler inside its call until the test releases it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};
Gate gate;

class Site : public Controller {
 public:
  void Hello() {
    data().put("json", "hello");
    serve_json();
  }
  void Size() {
    data().put("json", static_cast<int64_t>(body().size()));
    serve_json();
  }
  void Big() {
    data().put("json", std::string(kBigText, 'x'));
    serve_json();
  }
  // A status of its own and a field set after the reply was served.
  void Created() {
    set_status(201);
    data().put("json", "made");
    serve_json();
    context().response.headers.set("X-Tag", "t");
  }
  static constexpr size_t kBigText = 16 * 1024 * 1024;  // beyond what loopback socket buffers hold
  void Wait() {
    std::unique_lock lock(gate.mutex);
    ++gate.inside;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
    data().put("json", "released");
    serve_json();
  }
};

Router site_router() {
  Router router;
  router.add("GET", "/hello", &Site::Hello);
  router.add("POST", "/size", &Site::Size);
  router.add("GET", "/wait", &Site::Wait);
  router.add("GET", "/big", &Site::Big);
  router.add("POST", "/created", &Site::Created);
  return router;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A plain blocking client socket, so that tests control every byte and every pause.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Reads one reply (header block, then Content-Length bytes); nullopt when the connection ends
  // or nothing comes within the limit.
  std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds limit = 5s) {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(limit)) return std::nullopt;
    }
    const size_t end = pending_.find("\r\n\r\n") + 4;
    Reply reply;
    reply.head = pending_.substr(0, end);
    reply.status = std::stoi(reply.head.substr(9, 3));
    size_t length = 0;
    const auto at = lower(reply.head).find("content-length: ");
    if (at != std::string::npos) length = std::stoul(reply.head.substr(at + 16));
    if (reply.status == 100 || head) length = 0;
    while (pending_.size() < end + length) {
      if (!fill(limit)) return std::nullopt;
    }
    reply.body = pending_.substr(end, length);
    pending_.erase(0, end + length);
    return reply;
  }

  // True when some bytes are waiting to be read within the limit.
  bool readable(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // True when the server closes the connection (end of stream or reset) within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = 5s) {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    options.listen = "127.0.0.1:0";
    auto started = Server::start(router_, options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
  }
  uint16_t port() const { return server_->port(); }

  Router router_ = site_router();
  std::unique_ptr<Server> server_;
};

const std::string kGetHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  Client client(port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(kGetHello));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"("hello")");
    EXPECT_NE(reply->head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(reply->head.find("Content-Length: 7\r\n"), std::string::npos);
  }
  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(client.send(kGetHello + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.read_reply()->status, 200);
  const auto missing = client.read_reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(ServerTest, HeaderBlocksPlaceConnectionAndContentLengthLast) {
  start();
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  const struct {
    std::string request;
    std::string head;
  } cases[] = {
      {kGetHello, "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 7\r\n\r\n"},
      {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json + "Connection: close\r\nContent-Length: 7\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 7\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + json + "Connection: keep-alive\r\nContent-Length: 7\r\n\r\n"},
      {"POST /created HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + json + "X-Tag: t\r\nContent-Length: 6\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->head, c.head) << c.request;
  }
}

// The handler thread sends what the socket takes at once and leaves the rest to the io side, so
// a client that does not read its large reply holds no handler thread.
TEST_F(ServerTest, LargeReplyToASlowReaderHoldsNoHandlerThread) {
  start({.handler_threads = 1});
  Client slow(port());
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow.readable());  // its handler has run and the reply has begun

  Client other(port());
  ASSERT_TRUE(other.send(kGetHello));
  const auto served = other.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, R"("hello")");

  const auto big = slow.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, '"' + std::string(Site::kBigText, 'x') + '"');
  ASSERT_TRUE(slow.send(kGetHello));  // and the connection goes on
  const auto next = slow.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"("hello")");
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
  start();
  Client closing(port());
  ASSERT_TRUE(closing.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(closing.read_reply());
  EXPECT_TRUE(closing.closed_by_server());

  Client old(port());
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  const auto reply = old.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.substr(0, 8), "HTTP/1.0");
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(ServerTest, BodiesUpToTheLimitAreReadWholeAndLargerOnesGet413) {
  start();
  const std::string limit_body(1024 * 1024, 'x');
  Client fits(port());
  ASSERT_TRUE(fits.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + limit_body));
  const auto accepted = fits.read_reply();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "1048576");

  Client declared(port());
  ASSERT_TRUE(declared.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
  const auto refused = declared.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(declared.closed_by_server());

  // A chunked body that grows past the limit is refused as well.
  Client chunked(port());
  ASSERT_TRUE(chunked.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  for (int i = 0; i < 17 && chunked.send(chunk); ++i) {
  }
  const auto chunked_refused = chunked.read_reply();
  ASSERT_TRUE(chunked_refused);
  EXPECT_EQ(chunked_refused->status, 413);
}

TEST_F(ServerTest, HeaderBlockOverTheLimitGets431) {
  start();
  Client fits(port());
  ASSERT_TRUE(fits.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(15 * 1024, 'h') + "\r\n\r\n"));
  const auto accepted = fits.read_reply();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  Client client(port());
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'h') + "\r\n\r\n"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  start();
  for (const std::string request :
       {"GARBAGE\r\n\r\n", "GET /hello HTTP/9.x\r\n\r\n", "POST /size HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    Client client(port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  start({.idle_timeout = 200ms});
  Client client(port());
  ASSERT_TRUE(client.send(kGetHello));
  ASSERT_TRUE(client.read_reply());
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, SlowRequestIsClosedWithoutAnAnswer) {
  start({.read_timeout = 300ms});
  Client headers(port());
  ASSERT_TRUE(headers.send("GET /hello HTTP/1.1\r\nHo"));
  EXPECT_TRUE(headers.closed_by_server());

  Client body(port());
  ASSERT_TRUE(body.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(body.closed_by_server());

  // The next request on a kept-alive connection gets the read time again from its first byte.
  Client kept(port());
  ASSERT_TRUE(kept.send(kGetHello));
  ASSERT_TRUE(kept.read_reply());
  ASSERT_TRUE(kept.send("GET /hel"));
  EXPECT_TRUE(kept.closed_by_server());
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  start();
  Client client(port());
  ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("abc"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "3");
}

TEST_F(ServerTest, HeadAnswerHasNoBody) {
  start();
  Client client(port());
  ASSERT_TRUE(client.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n" + kGetHello));
  // No route maps HEAD: the 404's length is announced but no body follows, so the next reply
  // starts right after the header block.
  const auto head = client.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_NE(head->head.find("Content-Length: 19\r\n"), std::string::npos);
  const auto next = client.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"("hello")");
}

TEST_F(ServerTest, ConnectionsBeyondTheCapGet503AndAreClosed) {
  start({.max_connections = 2});
  std::optional<Client> first(port());
  Client second(port());
  // Both are counted once they have been served.
  ASSERT_TRUE(first->send(kGetHello));
  ASSERT_TRUE(first->read_reply());
  ASSERT_TRUE(second.send(kGetHello));
  ASSERT_TRUE(second.read_reply());

  Client third(port());
  const auto refused = third.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(third.closed_by_server());

  // Once one closes, new connections are served again (as soon as the server has seen it go).
  first.reset();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    Client again(port());
    if (again.send(kGetHello)) {
      if (const auto reply = again.read_reply()) status = reply->status;
    }
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ServerTest, BlockedHandlersDoNotStallOtherConnections) {
  {
    std::lock_guard lock(gate.mutex);
    gate.inside = 0;
    gate.open = false;
  }
  start({.handler_threads = 3});
  Client waiting_a(port());
  Client waiting_b(port());
  ASSERT_TRUE(waiting_a.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting_b.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [] { return gate.inside == 2; }));
  }
  // Two handlers hold two pool threads; a third connection is still served meanwhile.
  Client other(port());
  ASSERT_TRUE(other.send(kGetHello));
  const auto served = other.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, R"("hello")");
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.inside, 2);  // still blocked while the other request was answered
    gate.open = true;
  }
  gate.changed.notify_all();
  EXPECT_EQ(waiting_a.read_reply()->body, R"("released")");
  EXPECT_EQ(waiting_b.read_reply()->body, R"("released")");
}

TEST(ServerStart, ReportsAnAddressThatCannotBeUsed) {
  const Router router = site_router();
  for (const std::string listen : {"127.0.0.1", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    const auto started = Server::start(router, {.listen = listen});
    ASSERT_FALSE(started.ok()) << listen;
    EXPECT_TRUE(started.error().starts_with("listen " + listen + ": ")) << started.error();
  }
  auto first = Server::start(router, {.listen = "127.0.0.1:0"});
  ASSERT_TRUE(first.ok());
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  const auto second = Server::start(router, {.listen = taken});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

}  // namespace
