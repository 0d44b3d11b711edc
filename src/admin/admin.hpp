// The operator's endpoints, on a listener of their own (ADMIN_LISTEN), apart from the records API
// so that its routes, CORS filter and token stay untouched:
//   GET /live     200 "live" while the event loop turns (the answer itself is the proof);
//   GET /ready    200 when a pooled database connection answers within 1 s and the worker's
//                 broker connection is up; otherwise 503. Either way a small JSON body names the
//                 state of each, and of the mail relay: {"database":"up","broker":"down",
//                 "relay":"up"}. The relay does not count for the status: the API needs only the
//                 other two, and a proxy must not take API processes out while mail waits;
//   GET /metrics  the process's metrics in the Prometheus text format.
// They carry no token: bind the listener to a private address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"

namespace admin {

struct Probes {
  std::shared_ptr<platform::orm::Database> database;
  std::function<bool()> broker_up;  // the worker's broker connection
  std::function<bool()> relay_up;   // the mail relay, as the worker judges it
  // Connections made again since start, of the worker's consumer and of the publisher.
  std::function<uint64_t()> consumer_reconnects;
  std::function<uint64_t()> publisher_reconnects;
};

// What the operator's routes are bound to: the probes, and what the metrics have counted of the
// modules' running totals. Made once at start-up; it must outlive the admin router's serving.
class Monitor {
 public:
  explicit Monitor(Probes probes) : probes_(std::move(probes)) {}
  const Probes& probes() const { return probes_; }
  // Brings the metrics up to date with the probes' gauges and totals, for a scrape.
  void refresh_metrics();

 private:
  // The modules keep running totals; the metrics count events. Each scrape adds what happened
  // since the one before.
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

  const Probes probes_;
  Totals wait_timeouts_, consumer_reconnects_, publisher_reconnects_;
};

// Puts the three routes on `router`, bound to `monitor`. Called once at start-up.
void register_routes(platform::web::Router& router, Monitor& monitor);

}  // namespace admin
