/*
 * Answers the operator's three routes. Each request handler gathers its state through the Monitor
 * it was bound to, builds the whole body and hands it to one helper that fills in the response.
 * The readiness route asks the probes afresh on each request, while the metrics route first brings
 * the process-wide metrics up to date and then renders them.
 */
#include "admin/admin.hpp"

#include <chrono>

#include "platform/metrics/metrics.hpp"

namespace admin {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// `no-store` keeps caches from answering a later probe with an old state.
void answer(platform::web::Controller& controller, int status, std::string content_type, std::string body) {
  auto& response = controller.context().response;
  response.headers.set("Content-Type", content_type);
  response.headers.set("Cache-Control", "no-store");
  response.body = std::move(body);
  controller.set_status(status);
}

const char* state(bool up) { return up ? "up" : "down"; }

class AdminController : public platform::web::Controller {
 public:
  explicit AdminController(Monitor& monitor) : monitor_(monitor) {}

  net::awaitable<void> Live() {
    answer(*this, 200, "text/plain; charset=utf-8", "live\n");
    co_return;
  }

  net::awaitable<void> Ready() {
    const Probes& probes = monitor_.probes();
    bool database_up = false;
    // A probe that is not set counts as down, here and below; calling an empty std::function would
    // throw. The ping is the one step that waits, for 1 s at most.
    if (probes.database) database_up = (co_await probes.database->ping(1s)).ok();
    const bool broker_up = probes.broker_up && probes.broker_up();
    const bool relay_up = probes.relay_up && probes.relay_up();
    const std::string body = std::string(R"({"database":")") + state(database_up) + R"(","broker":")" +
                             state(broker_up) + R"(","relay":")" + state(relay_up) + "\"}";
    answer(*this, database_up && broker_up ? 200 : 503, "application/json; charset=utf-8", body);
  }

  net::awaitable<void> Metrics() {
    // Must come before text(), or the scrape would show the figures of the one before.
    monitor_.refresh_metrics();
    answer(*this, 200, std::string(platform::metrics::kContentType), platform::metrics::text());
    co_return;
  }

 private:
  Monitor& monitor_;
};

}  // namespace

void Monitor::refresh_metrics() {
  if (const auto& database = probes_.database) {
    platform::metrics::pool_gauges(static_cast<size_t>(database->connections_open()),
                                   static_cast<size_t>(database->connections_in_use()),
                                   static_cast<size_t>(database->statements_waiting()));
    // The gauges above are simply set, but this is a running total: if it went from 3 to 5 since
    // the last scrape, two timeouts are recorded.
    wait_timeouts_.catch_up(database->wait_timeouts(), [] { platform::metrics::pool_wait_timeout(); });
  }
  if (probes_.consumer_reconnects) {
    consumer_reconnects_.catch_up(probes_.consumer_reconnects(),
                                  [] { platform::metrics::broker_reconnect("consumer"); });
  }
  if (probes_.publisher_reconnects) {
    publisher_reconnects_.catch_up(probes_.publisher_reconnects(),
                                   [] { platform::metrics::broker_reconnect("publisher"); });
  }
}

void register_routes(platform::web::Router& router, Monitor& monitor) {
  router.add("GET", "/live", &AdminController::Live, monitor);
  router.add("GET", "/ready", &AdminController::Ready, monitor);
  router.add("GET", "/metrics", &AdminController::Metrics, monitor);
}

}  // namespace admin
