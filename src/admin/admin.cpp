#include "admin/admin.hpp"

#include <atomic>
#include <chrono>

#include "platform/metrics/metrics.hpp"

namespace admin {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

Probes probes;  // set at start-up, read-only while served

void answer(platform::web::Controller& controller, int status, std::string content_type, std::string body) {
  auto& response = controller.context().response;
  response.headers.set("Content-Type", content_type);
  response.headers.set("Cache-Control", "no-store");
  response.body = std::move(body);
  controller.set_status(status);
}

const char* state(bool up) { return up ? "up" : "down"; }

// The modules keep running totals; the metrics count events. Each scrape adds what happened since
// the one before.
class Totals {
 public:
  template <class Record>
  void catch_up(uint64_t total, Record record) {
    const uint64_t seen = seen_.exchange(total);
    for (uint64_t i = seen; i < total; ++i) record();
  }

 private:
  std::atomic<uint64_t> seen_{0};
};

Totals wait_timeouts, consumer_reconnects, publisher_reconnects;

void refresh_metrics() {
  if (const auto& database = probes.database) {
    platform::metrics::pool_gauges(static_cast<size_t>(database->connections_open()),
                                   static_cast<size_t>(database->connections_in_use()),
                                   static_cast<size_t>(database->statements_waiting()));
    wait_timeouts.catch_up(database->wait_timeouts(), [] { platform::metrics::pool_wait_timeout(); });
  }
  if (probes.consumer_reconnects) {
    consumer_reconnects.catch_up(probes.consumer_reconnects(),
                                 [] { platform::metrics::broker_reconnect("consumer"); });
  }
  if (probes.publisher_reconnects) {
    publisher_reconnects.catch_up(probes.publisher_reconnects(),
                                  [] { platform::metrics::broker_reconnect("publisher"); });
  }
}

class AdminController : public platform::web::Controller {
 public:
  net::awaitable<void> Live() {
    answer(*this, 200, "text/plain; charset=utf-8", "live\n");
    co_return;
  }

  net::awaitable<void> Ready() {
    bool database_up = false;
    if (probes.database) database_up = (co_await probes.database->ping(1s)).ok();
    const bool broker_up = probes.broker_up && probes.broker_up();
    const bool relay_up = probes.relay_up && probes.relay_up();
    const std::string body = std::string(R"({"database":")") + state(database_up) + R"(","broker":")" +
                             state(broker_up) + R"(","relay":")" + state(relay_up) + "\"}";
    answer(*this, database_up && broker_up ? 200 : 503, "application/json; charset=utf-8", body);
  }

  net::awaitable<void> Metrics() {
    refresh_metrics();
    answer(*this, 200, std::string(platform::metrics::kContentType), platform::metrics::text());
    co_return;
  }
};

}  // namespace

void register_routes(platform::web::Router& router, Probes given) {
  probes = std::move(given);
  router.add("GET", "/live", &AdminController::Live);
  router.add("GET", "/ready", &AdminController::Ready);
  router.add("GET", "/metrics", &AdminController::Metrics);
}

}  // namespace admin
