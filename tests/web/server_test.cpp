// The server over real loopback sockets, on an io_context of the test's own: keep-alive, the
// limits and their answers, the framing rules, the token and route settled before a body is read,
// time-outs with short settings, the connection caps (overall and per client address) and the idle
// connections that make room under them, handlers that wait without stalling other connections,
// the clean stop, streamed replies, and the raw-bytes entry that shares the server's request loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/core/event_loops.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/web.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using platform::Error;
using platform::Status;
using platform::web::BodyWriter;
using platform::web::Controller;
using platform::web::Router;
using platform::web::Server;
using platform::web::ServerOptions;
using testing_support::wait_until;

// Lets a test hold handlers inside their call, waiting without holding a thread, until it
// releases them.
struct Gate {
  std::atomic<int> inside{0};
  std::atomic<bool> open{false};
};
Gate gate;

// Counts the pieces the big stream has produced.
std::atomic<int> pieces_produced{0};

constexpr int kBigPieces = 64;
constexpr size_t kBigPiece = 1024 * 1024;

net::awaitable<void> pause(std::chrono::milliseconds time) {
  net::steady_timer timer(co_await net::this_coro::executor, time);
  co_await timer.async_wait(net::use_awaitable);
}

// A producer of the given pieces, failing with `failure` after them when it is set.
platform::web::BodyProducer pieces(std::vector<std::string> parts, std::optional<std::string> failure = {}) {
  return [parts = std::move(parts), failure = std::move(failure)](BodyWriter& writer) -> net::awaitable<Status> {
    for (const std::string& part : parts) {
      if (Status sent = co_await writer.write(part); !sent) co_return sent;
    }
    if (failure) co_return Error::transient(*failure);
    co_return Status::success();
  };
}

class Site : public Controller {
 public:
  net::awaitable<void> Hello() {
    data().put("json", "hello");
    serve_json();
    co_return;
  }
  // Names the thread that serves the request.
  net::awaitable<void> Thread() {
    data().put("json", std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    serve_json();
    co_return;
  }
  net::awaitable<void> Size() {
    data().put("json", static_cast<int64_t>(body().size()));
    serve_json();
    co_return;
  }
  net::awaitable<void> Big() {
    data().put("json", std::string(kBigText, 'x'));
    serve_json();
    co_return;
  }
  // A status of its own and a field set after the reply was served.
  net::awaitable<void> Created() {
    set_status(201);
    data().put("json", "made");
    serve_json();
    context().response.headers.set("X-Tag", "t");
    co_return;
  }
  static constexpr size_t kBigText = 16 * 1024 * 1024;  // beyond what loopback socket buffers hold
  net::awaitable<void> Wait() {
    ++gate.inside;
    while (!gate.open) co_await pause(5ms);
    data().put("json", "released");
    serve_json();
  }
  net::awaitable<void> Stream() {
    context().response.headers.set("Content-Type", "text/plain");
    context().response.headers.set("Content-Length", "99");  // dropped: the length is not known
    context().response.stream(pieces({"piece-0", "", "piece-1", std::string(20, 'z')}));
    co_return;
  }
  net::awaitable<void> Broken() {
    context().response.stream(pieces({"piece-0"}, "the rows stopped coming"));
    co_return;
  }
  net::awaitable<void> Refused() {
    context().response.headers.set("X-Seen", "yes");
    context().response.stream(pieces({}, "no rows to begin with"));
    co_return;
  }
  net::awaitable<void> Flood() {
    context().response.stream([](BodyWriter& writer) -> net::awaitable<Status> {
      const std::string piece(kBigPiece, 'f');
      for (int i = 0; i < kBigPieces; ++i) {
        ++pieces_produced;
        if (Status sent = co_await writer.write(piece); !sent) co_return sent;
      }
      co_return Status::success();
    });
    co_return;
  }
};

Router site_router(platform::web::RouterOptions options = {}) {
  Router router(std::move(options));
  router.add("GET", "/hello", &Site::Hello);
  router.add("GET", "/thread", &Site::Thread);
  router.add("POST", "/size", &Site::Size);
  router.add("GET", "/wait", &Site::Wait);
  router.add("GET", "/big", &Site::Big);
  router.add("POST", "/created", &Site::Created);
  router.add("GET", "/stream", &Site::Stream);
  router.add("HEAD", "/stream", &Site::Stream);
  router.add("GET", "/stream/broken", &Site::Broken);
  router.add("GET", "/stream/refused", &Site::Refused);
  router.add("GET", "/stream/flood", &Site::Flood);
  router.add("GET", "/items/:id", &Site::Hello);
  return router;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A plain blocking client socket, so that tests control every byte and every pause.
// Whether a new connection to the port completes within `limit`: at a stop the listener drops new
// handshakes before it closes, so such a connection waits (and is then refused).
bool takes_new_connections(uint16_t port, std::chrono::milliseconds limit = 200ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
  ::close(fd);
  return connected;
}

class Client {
 public:
  explicit Client(uint16_t port, const char* from = nullptr)
      : fd_(testing_support::connect_loopback_from(port, from)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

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

  // Everything up to and including `terminator`; nullopt when it does not come within the limit.
  std::optional<std::string> read_through(std::string_view terminator, std::chrono::milliseconds limit = 5s) {
    size_t at = 0;
    while ((at = pending_.find(terminator, at)) == std::string::npos) {
      at = pending_.size() < terminator.size() ? 0 : pending_.size() - terminator.size() + 1;
      if (!fill(limit)) return std::nullopt;
    }
    const size_t end = at + terminator.size();
    std::string taken = pending_.substr(0, end);
    pending_.erase(0, end);
    return taken;
  }

  // True when some bytes are waiting to be read within the limit.
  bool readable(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Every byte until the server closes the connection; nullopt when it does not close within the
  // limit.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit = 5s) {
    if (!closed_by_server(limit)) return std::nullopt;
    return std::exchange(pending_, {});
  }

  // True when the server closes the connection (end of stream or reset) within the limit.
  bool closed_by_server(std::chrono::milliseconds limit = 5s) {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      char buffer[65536];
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
  std::string pending_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate.inside = 0;
    gate.open = false;
    pieces_produced = 0;
  }
  void TearDown() override {
    gate.open = true;
    server_.reset();
    loops_.reset();
  }

  // The server on `loops` event loops, each run by a thread of its own.
  void start(ServerOptions options = {}, int loops = 2) {
    options.listen = "127.0.0.1:0";
    loops_.emplace(loops);
    auto started = Server::start(loops_->executors(), router_, options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    loops_->start();
  }
  uint16_t port() const { return server_->port(); }

  // Runs `task` on the server's io_context; the future is ready once it has completed.
  std::future<void> spawn(net::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    net::co_spawn(loops_->executor(0), std::move(task), [done](std::exception_ptr) { done->set_value(); });
    return future;
  }

  Router router_ = site_router();
  std::optional<platform::EventLoops> loops_;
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
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json + "Connection: close\r\nContent-Length: 7\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 7\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + json + "Connection: keep-alive\r\nContent-Length: 7\r\n\r\n"},
      {"POST /created HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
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

TEST_F(ServerTest, Http11RequestsNeedExactlyOneHost) {
  start();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /hello HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /hello HTTP/1.1\r\nhost: x\r\n\r\n", 200},
      {"GET /hello HTTP/1.1\r\nHost:\r\n\r\n", 200},  // an empty Host is allowed
      {"GET /hello HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    if (c.status == 400) {
      EXPECT_EQ(reply->body, "Bad Request\n");
      EXPECT_TRUE(client.closed_by_server()) << c.request;
    }
  }
  // The refusal comes before the body is asked for.
  Client waiting(port());
  ASSERT_TRUE(waiting.send("POST /size HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  const auto refused = waiting.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

// A client that does not read its large reply holds nothing but its own connection, even with
// one io thread.
TEST_F(ServerTest, LargeReplyToASlowReaderDoesNotStallOthers) {
  start({}, 1);
  Client slow(port());
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow.readable(30s));  // its handler has run and the reply has begun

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

// A client that keeps sending header bytes, slowly, is cut off by the header time although the
// read time (30 s) has not run out; the body may then take the read time.
TEST_F(ServerTest, HeaderBlockMustBeCompleteWithinTheHeaderTime) {
  start({.header_timeout = 400ms});
  Client trickle(port());
  ASSERT_TRUE(trickle.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  bool cut_off = false;
  for (int i = 0; i < 100 && !cut_off; ++i) {  // a byte every 50 ms, for up to 5 s
    cut_off = !trickle.send("a") || trickle.closed_by_server(50ms);
  }
  EXPECT_TRUE(cut_off);

  Client silent(port());  // a fresh connection must begin its request within the header time too
  EXPECT_TRUE(silent.closed_by_server());

  Client slow_body(port());
  ASSERT_TRUE(slow_body.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(slow_body.send("abc"));
  const auto reply = slow_body.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "3");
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

// At the cap the connection idle longest makes room; one still waiting for its first request
// does not.
TEST_F(ServerTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  start({.max_connections = 3});
  Client fresh(port());
  Client oldest(port());
  Client newer(port());
  ASSERT_TRUE(oldest.send(kGetHello));
  ASSERT_TRUE(oldest.read_reply());
  // The reply reaches the client a moment before its session waits again.
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 1; }, 5s));
  ASSERT_TRUE(newer.send(kGetHello));
  ASSERT_TRUE(newer.read_reply());
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 2 && server_->connections() == 3; }, 5s));

  Client arriving(port());
  ASSERT_TRUE(arriving.send(kGetHello));
  const auto served = arriving.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(oldest.closed_by_server());
  for (Client* kept : {&newer, &fresh}) {
    ASSERT_TRUE(kept->send(kGetHello));
    const auto reply = kept->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheCapGet503WhenNoneIsIdle) {
  start({.max_connections = 2});
  Client waiting_a(port());
  Client waiting_b(port());
  ASSERT_TRUE(waiting_a.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting_b.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 2; }, 5s));

  Client third(port());
  const auto refused = third.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  EXPECT_TRUE(third.closed_by_server());

  // Once the two are answered and idle, a new connection is served again.
  gate.open = true;
  ASSERT_TRUE(waiting_a.read_reply());
  ASSERT_TRUE(waiting_b.read_reply());
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 2; }, 5s));
  Client again(port());
  ASSERT_TRUE(again.send(kGetHello));
  const auto reply = again.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Connections spread over the event loops, and the caps count them over all of the loops: with two
// connections on each loop, a fifth finds the overall cap of four full, and a fourth from an address
// at its cap of three is refused; once they are idle, the connection idle longest of the address,
// then of all, makes room, each on another loop than the other.
TEST_F(ServerTest, ConnectionsSpreadOverTheLoopsAndTheCapsHoldForTheProcess) {
  start({.max_connections = 4, .client_connections = 3}, 2);
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::string, int> per_thread;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    clients.push_back(std::make_unique<Client>(port(), from));
    ASSERT_TRUE(clients.back()->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = clients.back()->read_reply();
    ASSERT_TRUE(reply);
    ++per_thread[reply->body];
  }
  ASSERT_EQ(per_thread.size(), 2u);
  for (const auto& [thread, held] : per_thread) EXPECT_EQ(held, 2) << thread;

  for (auto& client : clients) ASSERT_TRUE(client->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 4; }, 5s));
  const struct {
    const char* from;
    bool retry_after;
  } refusals[] = {{"127.0.0.3", false}, {"127.0.0.1", true}};
  for (const auto& refusal : refusals) {
    Client refused(port(), refusal.from);
    const auto reply = refused.read_reply();
    ASSERT_TRUE(reply) << refusal.from;
    EXPECT_EQ(reply->status, 503) << refusal.from;
    EXPECT_EQ(reply->head.find("Retry-After: 1\r\n") != std::string::npos, refusal.retry_after) << reply->head;
    EXPECT_TRUE(refused.closed_by_server()) << refusal.from;
  }

  gate.open = true;
  for (auto& client : clients) ASSERT_TRUE(client->read_reply());
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 4; }, 5s));
  // The first connection is now idle longest, then the second (which lives on the other loop).
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->send(kGetHello));
    ASSERT_TRUE(clients[i]->read_reply());
  }
  Client same_address(port(), "127.0.0.1");
  ASSERT_TRUE(same_address.send(kGetHello));
  EXPECT_EQ(same_address.read_reply()->status, 200);
  EXPECT_TRUE(clients[0]->closed_by_server());
  Client other_address(port(), "127.0.0.3");
  ASSERT_TRUE(other_address.send(kGetHello));
  EXPECT_EQ(other_address.read_reply()->status, 200);
  EXPECT_TRUE(clients[1]->closed_by_server());
  for (Client* kept : {clients[2].get(), clients[3].get(), &same_address}) {
    ASSERT_TRUE(kept->send(kGetHello));
    EXPECT_EQ(kept->read_reply()->status, 200);
  }
  EXPECT_TRUE(wait_until([&] { return server_->connections() == 4; }, 5s));  // the two made room
}

TEST_F(ServerTest, WaitingHandlersDoNotStallOtherConnections) {
  start({}, 1);
  Client waiting_a(port());
  Client waiting_b(port());
  ASSERT_TRUE(waiting_a.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting_b.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 2; }, 5s));
  // Two handlers wait on the one io thread; a third connection is still served meanwhile.
  Client other(port());
  ASSERT_TRUE(other.send(kGetHello));
  const auto served = other.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, R"("hello")");
  EXPECT_EQ(gate.inside, 2);
  gate.open = true;
  EXPECT_EQ(waiting_a.read_reply()->body, R"("released")");
  EXPECT_EQ(waiting_b.read_reply()->body, R"("released")");
}

TEST_F(ServerTest, ShutdownFinishesRepliesUnderWayAndClosesIdleConnections) {
  start();
  Client idle(port());
  ASSERT_TRUE(idle.send(kGetHello));
  ASSERT_TRUE(idle.read_reply());
  Client fresh(port());
  std::optional<Client> busy(port());
  ASSERT_TRUE(busy->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 1; }, 5s));

  Client late(port());  // accepted before the stop, its request sent after it began
  ASSERT_TRUE(wait_until([&] { return server_->connections() == 4; }, 5s));
  EXPECT_EQ(server_->requests_under_way(), 1u);

  std::future<void> stopped = spawn(server_->shutdown());
  EXPECT_TRUE(wait_until([&] { return !takes_new_connections(port()); }, 5s)) << "still accepting";
  ASSERT_TRUE(late.send(kGetHello));
  const auto late_reply = late.read_reply();
  ASSERT_TRUE(late_reply);
  EXPECT_EQ(late_reply->body, R"("hello")");
  EXPECT_NE(late_reply->head.find("Connection: close\r\n"), std::string::npos) << late_reply->head;
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(fresh.closed_by_server());
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "done before the reply under way";

  gate.open = true;
  const auto reply = busy->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"("released")");
  EXPECT_NE(reply->head.find("Connection: close\r\n"), std::string::npos) << reply->head;
  EXPECT_TRUE(busy->closed_by_server());
  busy.reset();  // as a client does once the server has closed its side
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ServerTest, ShutdownCanBeBoundedByADeadline) {
  using namespace net::experimental::awaitable_operators;
  start();
  Client busy(port());
  ASSERT_TRUE(busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 1; }, 5s));

  std::future<void> stopped = spawn([](Server& server) -> net::awaitable<void> {
    net::steady_timer deadline(co_await net::this_coro::executor, 200ms);
    co_await (server.shutdown() || deadline.async_wait(net::use_awaitable));
  }(*server_));
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_->connections(), 1u);  // the handler still waits: the deadline ended the wait
  EXPECT_EQ(server_->requests_under_way(), 1u);  // what the stop would cut
}

TEST_F(ServerTest, StreamedReplyIsChunkedAndTheConnectionGoesOn) {
  start();
  Client client(port());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto streamed = client.read_through("0\r\n\r\n");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "7\r\npiece-0\r\n7\r\npiece-1\r\n14\r\nzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n");
  ASSERT_TRUE(client.send(kGetHello));
  const auto next = client.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"("hello")");

  // HEAD: the head of the chunked reply, and nothing after it.
  ASSERT_TRUE(client.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n" + kGetHello));
  EXPECT_EQ(client.read_through("\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client.read_reply()->body, R"("hello")");

  // HTTP/1.0 has no chunks: the body comes whole, with its length.
  Client old(port());
  ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_to_close(),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 34\r\n\r\n"
            "piece-0piece-1zzzzzzzzzzzzzzzzzzzz");
  Client old_head(port());
  ASSERT_TRUE(old_head.send("HEAD /stream HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old_head.read_to_close(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

TEST_F(ServerTest, StreamFailingAfterItsFirstByteLeavesTheBodyUnfinished) {
  start();
  Client broken(port());
  ASSERT_TRUE(broken.send("GET /stream/broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(broken.read_to_close(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npiece-0\r\n");

  // Before the first byte the failure can still be told: a 500 that keeps the connection.
  Client refused(port());
  ASSERT_TRUE(refused.send("GET /stream/refused HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = refused.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head,
            "HTTP/1.1 500 Internal Server Error\r\nX-Seen: yes\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\n");
  EXPECT_EQ(reply->body, "Internal Server Error\n");
  ASSERT_TRUE(refused.send(kGetHello));
  EXPECT_EQ(refused.read_reply()->status, 200);
}

// The producer makes its next piece only once the client has taken the previous one.
TEST_F(ServerTest, StreamWaitsForTheClientToTakeEachPiece) {
  start();
  Client client(port());
  ASSERT_TRUE(client.send("GET /stream/flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  int settled = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = pieces_produced;
        const bool still = now > 0 && now == settled;
        settled = now;
        return still;
      },
      10s));
  EXPECT_LT(settled, kBigPieces) << "produced while the client read nothing";

  const auto body = client.read_through("\r\n0\r\n\r\n", 20s);
  ASSERT_TRUE(body);
  EXPECT_EQ(pieces_produced, kBigPieces);
  const std::string one_chunk = "100000\r\n" + std::string(kBigPiece, 'f') + "\r\n";
  EXPECT_EQ(body->size(), body->find("\r\n\r\n") + 4 + kBigPieces * one_chunk.size() + 5);
}

// The process's count of requests refused for `reason`, from its metrics text.
double refused(std::string_view reason) {
  const std::string text = platform::metrics::text();
  const std::string series = "danaloka_http_refused_total{reason=\"" + std::string(reason) + "\"} ";
  const auto at = text.find(series);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size()));
}

// Header blocks on which two readers (a proxy in front, this server) could disagree about where a
// request ends or who sent it: each gets 400 and the connection closes, so that no byte after the
// block is ever read as a request of its own.
TEST_F(ServerTest, FramingThatReadersCouldDisagreeOnGets400AndCloses) {
  start();
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked_body, 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n" + smuggled, 400},
      {"POST /size HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400},
      {"POST /size HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\n\tsecret\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Last: a\r\n \r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n", 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      // What stays allowed.
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked_body,
       200},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked_body,
       200},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Tab:\ta\tb\r\nConnection: close\r\n\r\n", 200},
  };
  const double before = refused("bad_framing");
  int refusals = 0;
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto answered = client.read_to_close();
    ASSERT_TRUE(answered) << c.request;
    EXPECT_EQ(answered->substr(9, 3), std::to_string(c.status)) << c.request << *answered;
    // One answer and no second one: nothing after the block was taken for a request.
    EXPECT_EQ(answered->find("HTTP/1.1", 1), std::string::npos) << c.request << *answered;
    if (c.status == 400) {
      ++refusals;
      EXPECT_TRUE(answered->ends_with("\r\n\r\nBad Request\n")) << *answered;
    }
  }
  EXPECT_EQ(refused("bad_framing") - before, refusals);
}

TEST_F(ServerTest, TokenAndRouteAreSettledBeforeTheBodyIsRead) {
  router_ = site_router({.api_tokens = {"old-token", "new-token"}, .read_tokens = {"reader"}});
  start();
  const std::string big_head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n";
  const struct {
    std::string head;
    int status;
  } refused_cases[] = {
      {big_head + "\r\n", 401},
      {big_head + "Expect: 100-continue\r\n\r\n", 401},  // never a 100 to what will be refused
      {big_head + "Authorization: Bearer wrong\r\n\r\n", 401},
      {big_head + "Authorization: Bearer reader\r\nExpect: 100-continue\r\n\r\n", 403},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nAuthorization: Bearer new-token\r\n\r\n", 404},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
  };
  const double unauthorised_before = refused("unauthorised");
  const double forbidden_before = refused("forbidden");
  for (const auto& c : refused_cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.head));  // the head only: the answer must come without the body
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.head;
    EXPECT_EQ(reply->status, c.status) << c.head;
    EXPECT_NE(reply->head.find("Connection: close\r\n"), std::string::npos) << reply->head;
    EXPECT_TRUE(client.closed_by_server()) << c.head;
  }
  EXPECT_EQ(refused("unauthorised") - unauthorised_before, 4);
  EXPECT_EQ(refused("forbidden") - forbidden_before, 1);

  // Refused without a body to leave unread: the connection goes on.
  Client kept(port());
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.read_reply()->status, 401);
  ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer reader\r\n\r\n"));
  EXPECT_EQ(kept.read_reply()->body, R"("hello")");

  // Either token of the list writes, and the interim answer comes only to it.
  for (const std::string token : {"old-token", "new-token"}) {
    Client writer(port());
    ASSERT_TRUE(writer.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                            "Authorization: Bearer " + token + "\r\n\r\n"));
    EXPECT_EQ(writer.read_reply()->status, 100) << token;
    ASSERT_TRUE(writer.send("abc"));
    const auto written = writer.read_reply();
    ASSERT_TRUE(written) << token;
    EXPECT_EQ(written->body, "3") << token;
  }
}

// One client address cannot take every place: at its cap its own idle connection makes room, else
// it is refused, while another address is served all along.
TEST_F(ServerTest, OneClientAddressCannotCrowdOutAnother) {
  start({.max_connections = 100, .client_connections = 2});
  Client waiting_a(port(), "127.0.0.1");
  Client waiting_b(port(), "127.0.0.1");
  ASSERT_TRUE(waiting_a.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting_b.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return gate.inside == 2; }, 5s));

  const double before = refused("client_cap");
  Client third(port(), "127.0.0.1");
  const auto refused_reply = third.read_to_close();
  ASSERT_TRUE(refused_reply);
  EXPECT_EQ(*refused_reply,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n");
  EXPECT_EQ(refused("client_cap") - before, 1);

  Client other(port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send(kGetHello));
  const auto served = other.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // Once the first address's connections are idle, its new one closes its own one idle longest,
  // although the other address's has been idle longer.
  gate.open = true;
  ASSERT_TRUE(waiting_a.read_reply());
  ASSERT_TRUE(waiting_b.read_reply());
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 3; }, 5s));
  ASSERT_TRUE(waiting_b.send(kGetHello));  // now waiting_a is the first address's idle longest
  ASSERT_TRUE(waiting_b.read_reply());
  ASSERT_TRUE(wait_until([&] { return server_->idle_connections() == 3; }, 5s));
  Client arriving(port(), "127.0.0.1");
  ASSERT_TRUE(arriving.send(kGetHello));
  EXPECT_EQ(arriving.read_reply()->status, 200);
  EXPECT_TRUE(waiting_a.closed_by_server());
  for (Client* kept : {&waiting_b, &other}) {
    ASSERT_TRUE(kept->send(kGetHello));
    EXPECT_EQ(kept->read_reply()->status, 200);
  }
}

// Without personal data the access line names the route that answered, never the path and query
// that could name a person; a path no route took is "-".
TEST_F(ServerTest, AccessLogWithoutPersonalDataNamesTheRouteInsteadOfThePath) {
  start({.access_log = true, .log_personal_data = false});
  Client client(port());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client.send("GET /items/3201?name=Ani HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read_reply());
  ASSERT_TRUE(client.send("GET /people/3201 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.read_reply());
  ASSERT_TRUE(client.closed_by_server());  // the second line is written before the connection ends
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find(" 127.0.0.1 - GET /items/:id 200 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" 127.0.0.1 - GET - 404 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("3201"), std::string::npos) << lines;
}

// Connections the system completed before the stop but the server had not taken yet are answered
// (marked to close), never reset; later ones are refused.
TEST_F(ServerTest, ShutdownAnswersConnectionsQueuedBeforeIt) {
  start({}, 1);
  std::promise<void> entered;
  std::promise<void> release;
  net::post(loops_->context(0), [&] {  // holds the only io thread: nothing is accepted meanwhile
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(queued.back()->connected());
    ASSERT_TRUE(queued.back()->send(kGetHello));
  }
  std::future<void> stopped = spawn(server_->shutdown());
  release.set_value();
  for (auto& client : queued) {
    const auto answered = client->read_to_close();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with("HTTP/1.1 200 OK\r\n")) << *answered;
    EXPECT_NE(answered->find("Connection: close\r\n"), std::string::npos) << *answered;
    client.reset();
  }
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(Client(port()).connected());
}

// The raw-bytes entry writes what the server writes for the same input.
TEST_F(ServerTest, AnswerBytesMatchesTheServer) {
  start();
  const std::string inputs[] = {
      kGetHello + "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc",
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
      "GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /stream/broken HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /stream/refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'h') + "\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    Client client(port());
    ASSERT_TRUE(client.send(input));
    const auto from_server = client.read_to_close();
    ASSERT_TRUE(from_server) << input.substr(0, 60);
    EXPECT_EQ(platform::web::answer_bytes(router_, input), *from_server) << input.substr(0, 60);
  }
  // A request cut off by the end of the input gets no answer.
  const std::string cut = platform::web::answer_bytes(router_, kGetHello + "GET /hel");
  EXPECT_EQ(cut.find("HTTP/1.1"), 0u);
  EXPECT_EQ(cut.find("HTTP/1.1", 1), std::string::npos) << cut;
  EXPECT_EQ(platform::web::answer_bytes(router_, ""), "");
}

TEST(ServerStart, ReportsAnAddressThatCannotBeUsed) {
  const Router router = site_router();
  net::io_context io;
  for (const std::string listen : {"127.0.0.1", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    const auto started = Server::start(io.get_executor(), router, {.listen = listen});
    ASSERT_FALSE(started.ok()) << listen;
    EXPECT_TRUE(started.error().starts_with("listen " + listen + ": ")) << started.error();
  }
  auto first = Server::start(io.get_executor(), router, {.listen = "127.0.0.1:0"});
  ASSERT_TRUE(first.ok());
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  const auto second = Server::start(io.get_executor(), router, {.listen = taken});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

}  // namespace
