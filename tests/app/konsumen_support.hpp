// Helpers for the consumer publisher and endpoint tests: a scratch RabbitMQ virtual host of their
// own (so the fixed queue names never meet another test's worker or messages), a request without
// sockets for calling a publisher directly, and capture of what the code writes to stdout/stderr.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "controllers/publishers.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/web/web.hpp"
#include "support/captured.hpp"
#include "support/io_threads.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"
#include "support/wait.hpp"

namespace konsumen_test {

using namespace std::chrono_literals;

// Runs `scripts/services rabbitmqctl -q <args>` and returns its standard output; a failure fails
// the test.
inline std::string rabbitmqctl(const std::vector<std::string>& args) {
  testing_support::ProcessOptions options;
  options.args = {"rabbitmqctl", "-q"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  const auto done = testing_support::run(testing_support::source_dir() + "/scripts/services", options);
  EXPECT_EQ(done.exit_status, 0) << "rabbitmqctl " << args.front() << ": " << done.err;
  return done.out;
}

using testing_support::wait_until;

// A virtual host made for one test program and deleted with everything in it at the end.
class ScratchVhost {
 public:
  ScratchVhost() {
    static int counter = 0;
    name_ = "danaloka-konsumen-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string base = testing_support::env("BROKER_URL");
    auto parsed = platform::amqp::parse_url(base);
    if (!parsed) {
      ADD_FAILURE() << "BROKER_URL: " << parsed.error();
      return;
    }
    remove_stale_hosts();
    rabbitmqctl({"add_vhost", name_});
    rabbitmqctl({"set_permissions", "-p", name_, parsed->user, ".*", ".*", ".*"});
    // The authority of the configured URL with this host's name as its path.
    const size_t authority = base.find("://") + 3;
    const size_t path = base.find('/', authority);
    url_ = base.substr(0, path) + "/" + name_;
  }
  ~ScratchVhost() { rabbitmqctl({"delete_vhost", name_}); }
  ScratchVhost(const ScratchVhost&) = delete;
  ScratchVhost& operator=(const ScratchVhost&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

  // The broker's connections in this host, one line each.
  std::string connections() const { return in_this_host(rabbitmqctl({"list_connections", "vhost", "name"})); }

 private:
  static constexpr std::string_view kPrefix = "danaloka-konsumen-";

  // Hosts left behind by test processes that ended before deleting theirs (killed at a timeout).
  static void remove_stale_hosts() {
    std::istringstream listing(rabbitmqctl({"list_vhosts", "name"}));
    for (std::string line; std::getline(listing, line);) {
      if (!line.starts_with(kPrefix)) continue;
      const int pid = std::atoi(line.c_str() + kPrefix.size());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) rabbitmqctl({"delete_vhost", line});
    }
  }

  std::string in_this_host(const std::string& listing) const {
    std::string lines;
    size_t at = 0;
    while (at < listing.size()) {
      size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      const std::string line = listing.substr(at, end - at);
      if (line.starts_with(name_ + "\t")) lines += line + "\n";
      at = end + 1;
    }
    return lines;
  }

  std::string name_;
  std::string url_;
};

// Sets an environment variable for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A request as the router would hand it to a handler: a raw body and, optionally, ":id".
class FakeRequest {
 public:
  explicit FakeRequest(std::string body, std::optional<std::string> id = std::nullopt) {
    request_.method = "POST";
    request_.body = std::move(body);
    if (id) context_.params.emplace_back(":id", *id);
    controller_.attach(context_);
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  const platform::web::Controller& controller() const { return controller_; }

 private:
  platform::web::Request request_;
  platform::web::Response response_;
  platform::web::RouterOptions options_;
  platform::web::Kept kept_;
  platform::web::Context context_{request_, response_, {}, options_, kept_};
  platform::web::Controller controller_;
};

using testing_support::Captured;

// The number of sockets this process holds open.
inline int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
  }
  return count;
}

using testing_support::closed_port;

// A loopback port that accepts TCP connections and hangs up at once, counting them: a broker
// that is there but cannot be talked to.
class HangUpListener {
 public:
  HangUpListener() {
    listener_ = testing_support::listen_loopback(port_);
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~HangUpListener() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(listener_);
  }
  HangUpListener(const HangUpListener&) = delete;
  HangUpListener& operator=(const HangUpListener&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Tests whose BROKER_URL names a virtual host of their own, made once per test suite, with the
// consumer queues deleted before each test.
class ScratchBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing_support::env("BROKER_URL").empty()) vhost_ = std::make_unique<ScratchVhost>();
  }
  static void TearDownTestSuite() { vhost_.reset(); }

  void TearDown() override { use_broker(std::nullopt); }

  // The process's publisher for the handlers, on `url` (the test's virtual host when empty);
  // none with nullopt.
  void use_broker(std::optional<std::string> url = "") {
    sender_changed(nullptr);
    sender_.reset();
    if (publisher_) publisher_->stop();
    publisher_.reset();
    if (!url) return;
    auto parsed = platform::amqp::parse_url(url->empty() ? vhost_->url() : *url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto started = platform::amqp::Publisher::start({.url = *parsed});
    ASSERT_TRUE(started.ok()) << started.error();
    publisher_ = std::move(started).value();
    sender_ = std::make_unique<controllers::BrokerSender>(*publisher_, config::QueueMode::transient);
    sender_changed(sender_.get());
  }

  // Told of each new sender (nullptr: none), for a test whose handlers send through their own.
  virtual void sender_changed(controllers::MessageSender*) {}

  // Runs a publisher function as a handler would, on io threads; the test's broker unless the test
  // chose another.
  platform::Status publish_now(boost::asio::awaitable<platform::Status> (*publish)(const platform::web::Controller&,
                                                                                   controllers::MessageSender&),
                               const platform::web::Controller& controller) {
    if (!publisher_) use_broker();
    return io_.run(publish(controller, *sender_));
  }

  void SetUp() override {
    REQUIRE_SERVER_SETTING("BROKER_URL");
    ASSERT_FALSE(vhost_->url().empty());
    broker_url_ = std::make_unique<ScopedEnv>("BROKER_URL", vhost_->url());
    auto url = platform::amqp::parse_url(vhost_->url());
    ASSERT_TRUE(url.ok()) << url.error();
    url_ = *url;
    amqp_test::RawBroker broker(url_);
    ASSERT_TRUE(broker.ok());
    for (const char* queue : {"createKonsumens", "sendEmailToKonsumens", "updateKonsumens"}) broker.remove(queue);
  }

  // The broker holds no connection (and so no channel) in this host. No test keeps a connection
  // of its own open while it asks.
  void expect_no_connection_left() {
    EXPECT_TRUE(wait_until([&] { return vhost_->connections().empty(); }, 10s)) << vhost_->connections();
  }

  inline static std::unique_ptr<ScratchVhost> vhost_;
  std::unique_ptr<ScopedEnv> broker_url_;
  testing_support::IoThreads io_;
  std::unique_ptr<platform::amqp::Publisher> publisher_;
  std::unique_ptr<controllers::BrokerSender> sender_;  // through publisher_
  platform::amqp::Url url_;
};

using FieldChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A consumer body that passes the check, in the field order of the record, with some keys given
// other raw JSON values or (nullopt) left out.
inline std::string konsumen_body(const FieldChanges& changes = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> fields = {
      {"Email", R"("ana@example.com")"}, {"Nik", R"("3201")"},
      {"Full_name", R"("Ana")"},         {"Legal_name", R"("Ana L")"},
      {"Place_birth", R"("Bandung")"},   {"Salary", "5000"},
      {"Foto_ktp", R"("ktp.jpg")"},      {"Foto_selfie", R"("selfie.jpg")"},
      {"Date_birth", R"("1990-05-17")"}};
  for (const auto& [key, value] : changes) {
    for (auto& field : fields) {
      if (field.first == key) field.second = value;
    }
  }
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!value) continue;
    body += (body.empty() ? "{" : ",") + ("\"" + key + "\":" + *value);
  }
  return body + "}";
}

inline const std::string kZeroTime = "0001-01-01T00:00:00Z";

// The compact update message for the default body of konsumen_body().
inline std::string konsumens_json(const std::string& id, const std::string& date_birth) {
  return R"({"Id":)" + id +
         R"(,"Email":"ana@example.com","Nik":"3201","Full_name":"Ana","Legal_name":"Ana L",)"
         R"("Place_birth":"Bandung","Salary":5000,"Foto_ktp":"ktp.jpg","Foto_selfie":"selfie.jpg",)"
         R"("Date_birth":")" +
         date_birth +
         R"(","Created_date":"0001-01-01T00:00:00Z",)"
         R"("Updated_date":"0001-01-01T00:00:00Z"})";
}

}  // namespace konsumen_test
