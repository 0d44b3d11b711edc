// A consumer's road through the built binary: the records API on HTTP_LISTEN takes the creation,
// the publishers put it on the broker (in a virtual host of this test's own), and the worker of
// the same process mails the welcome through a relay of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "amqp/broker_helper.hpp"
#include "app/konsumen_support.hpp"
#include "e2e/worker_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/ports.hpp"

namespace {

using namespace std::chrono_literals;

// Sends creations and updates over HTTP and checks where they end up: in a broker queue, in a mail
// at the relay, or in neither table nor listing. The fixture prepares broker host, database and
// relay, start() hands them to the process through its environment, and http() then talks to it.
// Replies to writes only confirm the request, so the tests look at the queue and the relay as
// well.
struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, read until the server closes it.
std::optional<Reply> http(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  // A refused connection gives an empty result, which start() reads as not up yet.
  const int fd = testing_support::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string text = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[8192];
  // The ten seconds limit each wait for more data, not the whole reply. A timeout ends the loop
  // with whatever has arrived.
  for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 10000) > 0;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  const size_t end = received.find("\r\n\r\n");
  // In "HTTP/1.1 200" the status takes characters 9 to 11, so at least 12 bytes are needed. The
  // body is returned as received, without joining chunks.
  if (end == std::string::npos || received.size() < 12) return std::nullopt;
  return Reply{std::stoi(received.substr(9, 3)), received.substr(end + 4)};
}

class KonsumenOverHttp : public konsumen_test::ScratchBrokerTest {
 protected:
  void SetUp() override {
    ScratchBrokerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    database_.emplace();
    relay_.emplace();
    ASSERT_NE(relay_->port(), 0);
  }

  // Starts danaloka with the API on a free port and waits until it answers there.
  void start() {
    port_ = konsumen_test::closed_port();
    worker_test::Env env = worker_test::worker_env(*relay_);
    env["BROKER_URL"] = vhost_->url();
    env["DATABASE_SOURCE"] = database_->source();
    env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    // Cleared so that the surroundings of the test run cannot change the replies; an inherited
    // API_TOKEN, for one, would turn them into 401.
    env["APP_RUNMODE"] = std::nullopt;
    env["APP_CONFIG_PATH"] = std::nullopt;
    env["API_TOKEN"] = std::nullopt;
    process_ = worker_test::start_worker(env, workdir_);
    // Any reply counts as up, even a 404. The wait also ends when the process dies, which is why
    // running() is checked again below.
    const bool up = worker_test::wait_until(
        [&] { return !process_->running() || http(port_, "GET", "/nowhere").has_value(); }, 20s);
    ASSERT_TRUE(up && process_->running()) << process_->out() << process_->err();
  }

  // Members are destroyed in reverse order, so process_ goes before the working directory, relay
  // and database it uses.
  std::optional<testing_support::ScratchDatabase> database_;
  std::optional<worker_test::Relay> relay_;
  worker_test::TempDir workdir_;
  std::unique_ptr<testing_support::Process> process_;
  uint16_t port_ = 0;
};

TEST_F(KonsumenOverHttp, CreationIsQueuedAndWelcomed) {
  // An ASSERT inside start() leaves only start(); this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = konsumen_test::konsumen_body({{"Full_name", R"("Ana Maria")"}});

  const auto created = http(port_, "POST", "/konsumen/", body);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(created->body, R"("Successfully insert data")");

  // The mail is sent apart from the HTTP reply, so it has to be waited for.
  ASSERT_TRUE(relay_->wait_for_mails(1, 20s)) << process_->out() << process_->err() << relay_->log();
  const std::string mail = relay_->mails().front();
  EXPECT_EQ(worker_test::relay_header(mail, "X-RcptTo"), "ana@example.com");
  // The line ends on both sides make this match a whole header line, not a part of one.
  EXPECT_NE(worker_test::sent_text(mail).find("\r\nSubject: Welcome, Ana Maria\r\n"), std::string::npos) << mail;
  EXPECT_TRUE(worker_test::wait_until(
      [&] { return process_->out().find("Email sent successfully.") != std::string::npos; }, 10s));
  // One creation publishes two messages, the consumer's data and the welcome; an exact count also
  // catches a repeated publish.
  EXPECT_EQ(worker_test::count_of(process_->err(), " [x] Sent send data\n"), 2u);

  // The creation itself waits on its queue for whatever writes consumers; nothing here does.
  amqp_test::RawBroker broker(url_);
  const auto creation = broker.get("createKonsumens");
  ASSERT_TRUE(creation.has_value());
  // The queue holds the request body byte for byte, while the table stays empty, hence the null
  // listing below.
  EXPECT_EQ(creation->body, body);
  const auto listed = http(port_, "GET", "/konsumen/");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->body, "null");
}

TEST_F(KonsumenOverHttp, UpdatesAreQueuedAndRowsAreRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto updated = http(port_, "PUT", "/konsumen/007", konsumen_test::konsumen_body());
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->status, 200);
  EXPECT_EQ(updated->body, R"("Successfully update data with id 007")");
  amqp_test::RawBroker broker(url_);
  const auto message = broker.get("updateKonsumens");
  ASSERT_TRUE(message.has_value());
  // The reply echoes 007 as written, but the message carries the parsed id 7.
  EXPECT_EQ(message->body, konsumen_test::konsumens_json("7", "1990-05-17T00:00:00Z"));

  // The update above was only queued, so the table is still empty and this row gets id 1.
  database_->must(
      "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) VALUES ('ani@example.com', '1', 'Ani', 'Ani L', 'Bandung', 5, "
      "'k', 's', '1990-05-17', '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z')");
  const auto one = http(port_, "GET", "/konsumen/1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 200);
  // A single record still comes as an array of one, and the plain date 1990-05-17 is shown as
  // midnight UTC.
  EXPECT_EQ(one->body, R"([{"Id":1,"Email":"ani@example.com","Nik":"1","Full_name":"Ani","Legal_name":"Ani L",)"
                       R"("Place_birth":"Bandung","Salary":5,"Foto_ktp":"k","Foto_selfie":"s",)"
                       R"("Date_birth":"1990-05-17T00:00:00Z","Created_date":"2024-01-02T03:04:05Z",)"
                       R"("Updated_date":"2024-01-02T03:04:05Z"}])");
}

}  // namespace
