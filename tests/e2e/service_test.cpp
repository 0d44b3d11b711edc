// The service as an operator runs it, through the built binary: the admin endpoints, the metrics
// counting what happened, and a clean stop on SIGTERM under load that cuts no reply.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "e2e/service_support.hpp"
#include "e2e/worker_support.hpp"
#include "metrics/exposition.hpp"

namespace {

using namespace service_test;

// Gives each test a database of its own. The services are started inside the tests, since each
// needs its own settings, and being locals they are gone before the fixture releases the database.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    REQUIRE_SERVER_SETTING("BROKER_URL");
    database_.emplace();
  }
  std::optional<testing_support::ScratchDatabase> database_;
};

TEST_F(ServiceTest, AdminEndpointsAnswerApartFromTheApi) {
  Service service(*database_, {{"API_TOKEN", "api-secret"}});
  const auto live = request(service.admin(), "GET", "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  const auto ready = request(service.admin(), "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, R"({"database":"up","broker":"up","relay":"up"})");
  // The API's token guards the API only, and the admin routes are not on the API.
  EXPECT_EQ(request(service.api(), "GET", "/konsumen/")->status, 401);
  EXPECT_EQ(request(service.api(), "GET", "/live")->status, 401);
}

TEST_F(ServiceTest, MetricsCountExactlyWhatHappened) {
  worker_test::Relay relay({"--reject-rcpt", "bounce"});
  amqp_test::RawBroker raw;
  ASSERT_TRUE(raw.ok());
  raw.remove(worker_test::kQueue);
  raw.declare(worker_test::kQueue, false);
  raw.publish(worker_test::kQueue, R"({"Email":"kept@example.com","Full_name":"Kept"})");
  raw.publish(worker_test::kQueue, R"({"Email":"bounce@example.com","Full_name":"Gone"})");

  Service service(*database_, {{"SMTP_PORT", std::to_string(relay.port())}, {"MAIL_SENDER", "w@danaloka.test"}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(service.api(), "GET", "/konsumen/")->status, 200);
  ASSERT_EQ(request(service.api(), "GET", "/transaksi/7")->status, 200);
  ASSERT_EQ(request(service.api(), "GET", "/nowhere")->status, 404);
  ASSERT_EQ(request(service.api(), "GET", "/transaksi/7", "", "Transfer-Encoding: gzip\r\n")->status, 400);
  ASSERT_EQ(request(service.api(), "GET", "/transaksi/7", "", "X-Big: " + std::string(17000, 'x') + "\r\n")->status,
            431);
  ASSERT_TRUE(worker_test::wait_until(
      [&] { return service.process().out().find("550 5.1.1") != std::string::npos && relay.mails().size() == 1; }, 30s))
      << service.process().out();

  // The relay keeps the mail before the worker has read its last answer and settled the delivery:
  // scrape until both deliveries are settled.
  std::optional<Reply> scraped;
  platform::Result<metrics_test::Exposition> exposition = platform::Error::invalid("not scraped");
  ASSERT_TRUE(worker_test::wait_until(
      [&] {
        scraped = request(service.admin(), "GET", "/metrics");
        if (!scraped) return false;
        exposition = metrics_test::read_exposition(scraped->body);
        if (!exposition.ok()) return true;  // reported below
        const auto in_flight = exposition->samples.find("danaloka_deliveries_in_flight");
        return in_flight != exposition->samples.end() && in_flight->second == 0;
      },
      30s));
  EXPECT_EQ(scraped->status, 200);
  ASSERT_TRUE(exposition.ok()) << exposition.error() << "\n" << scraped->body;
  const auto& samples = exposition->samples;
  auto value = [&](const std::string& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? -1.0 : found->second;
  };
  EXPECT_EQ(value(R"(danaloka_http_requests_total{method="GET",route="/konsumen/",status="200"})"), 3);
  EXPECT_EQ(value(R"(danaloka_http_requests_total{method="GET",route="/transaksi/:id",status="200"})"), 1);
  EXPECT_EQ(value(R"(danaloka_http_requests_total{method="GET",route="none",status="404"})"), 1);
  EXPECT_EQ(value(R"(danaloka_http_refused_total{reason="bad_framing"})"), 1);
  EXPECT_EQ(value(R"(danaloka_http_refused_total{reason="headers_too_large"})"), 1);
  EXPECT_EQ(value(R"(danaloka_http_refused_total{reason="too_large"})"), 0);
  EXPECT_EQ(value(R"(danaloka_http_refused_total{reason="unauthorised"})"), 0);
  EXPECT_EQ(value(R"(danaloka_http_request_duration_seconds_count{route="/konsumen/"})"), 3);
  EXPECT_EQ(value(R"(danaloka_mails_total{outcome="sent"})"), 1);
  EXPECT_EQ(value(R"(danaloka_mails_total{outcome="dropped_permanent"})"), 1);
  EXPECT_EQ(value(R"(danaloka_mails_total{outcome="retried"})"), 0);
  EXPECT_EQ(value("danaloka_deliveries_in_flight"), 0);
  EXPECT_EQ(value("danaloka_mail_relay_up"), 1);  // a recipient's refusal is not the relay's
  EXPECT_GE(value("danaloka_db_pool_connections"), 1);
  raw.remove(worker_test::kQueue);
}

// Readers that open a new connection for each GET, as scripts calling curl do, half of them
// keeping it alive after the reply until they have read it. Every connection that reached the
// process gets its whole reply (the listener's queue included); the rest are refused, none reset.
TEST_F(ServiceTest, SigtermUnderReadersCutsNoReplyResetsNoConnectionAndExitsZero) {
  Service service(*database_, {{"SHUTDOWN_TIMEOUT", "10s"}});  // its start-up makes the tables
  database_->must(
      "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, "
      "nama_aset, created_date, updated_date) VALUES (1, 'K-1', 1000, 5, 12, 2, 'Motor', now(), now())");
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0};
  std::atomic<int> cut{0};
  std::atomic<int> unanswered{0};
  std::atomic<int> resets{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&, keep_alive = i % 2 == 0] {
      while (!stop) {
        const int fd = testing_support::connect_loopback(service.api());
        if (fd < 0) return;  // the listener is gone
        const std::string text = std::string("GET /transaksi/1 HTTP/1.1\r\nHost: test\r\n") +
                                 (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == ECONNRESET) ++resets;
        std::string received;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
          received.append(buffer, got);
          const auto end = received.find("\r\n\r\n");
          const auto length_at = received.find("Content-Length: ");
          if (keep_alive && end != std::string::npos && length_at != std::string::npos &&
              received.size() - end - 4 >= std::stoul(received.substr(length_at + 16))) {
            break;  // a whole reply on a kept-alive connection: the client hangs up
          }
        }
        if (got < 0 && errno == ECONNRESET) ++resets;
        ::close(fd);
        if (received.empty()) {
          ++unanswered;
          continue;
        }
        const auto end = received.find("\r\n\r\n");
        const auto length_at = received.find("Content-Length: ");
        const bool complete = end != std::string::npos && length_at != std::string::npos &&
                              received.size() - end - 4 == std::stoul(received.substr(length_at + 16));
        (complete ? whole : cut)++;
      }
    });
  }
  ASSERT_TRUE(worker_test::wait_until([&] { return whole.load() > 200; }, 30s));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(service.process().pid(), SIGTERM);
  const auto finished = service.process().wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  stop = true;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  EXPECT_LT(took, 10s + 2s) << "past SHUTDOWN_TIMEOUT";
  EXPECT_EQ(cut.load(), 0) << whole.load() << " whole replies";
  EXPECT_EQ(resets.load(), 0) << whole.load() << " whole replies";
  EXPECT_EQ(unanswered.load(), 0) << whole.load() << " whole replies";
  EXPECT_NE(finished.err.find("Stopping on SIGTERM"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find(" Stopped\n"), std::string::npos) << finished.err;
  EXPECT_EQ(finished.err.find("The stop reached its time-out"), std::string::npos) << finished.err;
}

// A stop that runs out of time says what it cut, and still ends with status 0.
TEST_F(ServiceTest, AStopThatRunsOutOfTimeSaysWhatItLeftBehind) {
  Service service(*database_, {{"SHUTDOWN_TIMEOUT", "500ms"}});
  // A request whose body never comes holds its connection past the stop's time.
  const int fd = testing_support::connect_loopback(service.api());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /transaksi/ HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char interim[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  ASSERT_GT(::recv(fd, interim, sizeof interim - 1, 0), 0);
  ASSERT_TRUE(std::string(interim).starts_with("HTTP/1.1 100 Continue")) << interim;  // the body is awaited

  ::kill(service.process().pid(), SIGTERM);
  const auto finished = service.process().wait(30s);
  ::close(fd);
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  EXPECT_NE(finished.err.find("mails handed back to the queue; 1 request cut\n"), std::string::npos)
      << finished.err;
  EXPECT_NE(finished.err.find(" Stopped\n"), std::string::npos) << finished.err;
}

// Stops the service partway through 80 mails and lets a second run finish. Each address is unique,
// so a lost or repeated mail can be told from the relay's list.
TEST_F(ServiceTest, SigtermDuringMailingLosesAndDuplicatesNothing) {
  amqp_test::RawBroker raw;
  ASSERT_TRUE(raw.ok());
  raw.remove(worker_test::kQueue);
  raw.declare(worker_test::kQueue, false);
  std::set<std::string> expected;
  for (int i = 0; i < 80; ++i) {
    const std::string name = "stop" + std::to_string(i);
    raw.publish(worker_test::kQueue, R"({"Email":")" + name + R"(@example.com","Full_name":"x"})");
    expected.insert(name + "@example.com");
  }
  // The delayed answers keep mailing slow enough for the signal to fall in the middle of it. The
  // relay outlives both runs, so its list covers them together.
  worker_test::Relay relay({"--reply-delay", "30"});
  std::multiset<std::string> mailed;
  {
    Service service(*database_, {{"SMTP_PORT", std::to_string(relay.port())}, {"MAIL_SENDER", "w@danaloka.test"}});
    // Ten of the 80 mails are enough to show that mailing is under way, with most of the queue
    // still to go.
    ASSERT_TRUE(relay.wait_for_mails(10, 60s));
    ::kill(service.process().pid(), SIGTERM);
    const auto finished = service.process().wait(30s);
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
  }
  // A second run mails what the first handed back.
  {
    Service service(*database_, {{"SMTP_PORT", std::to_string(relay.port())}, {"MAIL_SENDER", "w@danaloka.test"}});
    // The count includes the mails of the first run, so it reaches 80 only when the second has
    // sent the remainder.
    ASSERT_TRUE(relay.wait_for_mails(expected.size(), 60s)) << relay.mails().size();
    // A mail reaches the relay before its message is settled, so the queue must also be seen empty
    // before this run is ended.
    ASSERT_TRUE(worker_test::wait_until([&] { return raw.count(worker_test::kQueue) == 0; }, 10s));
  }
  for (const auto& mail : relay.mails()) mailed.insert(worker_test::relay_header(mail, "X-RcptTo"));
  // Comparing as sets shows that no address is missing; the size of the multiset below then shows
  // that none came twice.
  EXPECT_EQ(std::set<std::string>(mailed.begin(), mailed.end()), expected);
  EXPECT_EQ(mailed.size(), expected.size()) << "a mail was sent twice";
  raw.remove(worker_test::kQueue);
}

TEST_F(ServiceTest, PipelinedWritesFromManyClientsAddEachRowOnce) {
  Service service(*database_);
  std::vector<std::thread> clients;
  std::atomic<int> saved{0};
  for (int client = 0; client < 16; ++client) {
    // `client` is captured by value because the loop changes it while the threads run; the shared
    // counter is atomic.
    clients.emplace_back([&, client] {
      for (int i = 0; i < 20; ++i) {
        // Client and index together make each contract number unique, such as "K-3-7" for client 3
        // and index 7.
        const std::string body = R"({"Id_konsumen":1,"No_kontrak":"K-)" + std::to_string(client) + "-" +
                                 std::to_string(i) +
                                 R"(","Otr":1000,"Admin_fee":5,"Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"})";
        const auto reply = request(service.api(), "POST", "/transaksi/", body);
        if (reply && reply->status == 200 && reply->body == "\"Successfully save data\"") ++saved;
      }
    });
  }
  for (auto& client : clients) client.join();
  // 16 clients with 20 writes each make 320, and a write counts only with status 200 and the exact
  // success text.
  EXPECT_EQ(saved.load(), 320);
  // Rows, distinct contract numbers and distinct ids must agree. A write stored twice would raise
  // the first number above the second, and a lost one would lower both.
  EXPECT_EQ(database_->must(
                "SELECT count(*) || '|' || count(DISTINCT no_kontrak) || '|' || count(DISTINCT id) FROM transaksis"),
            (std::vector<std::string>{"320|320|320"}));
}

}  // namespace
