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

#include <cstdint>
#include <functional>
#include <memory>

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

// Puts the three routes on `router`. Called once at start-up; the probes must stay valid while
// the router is served.
void register_routes(platform::web::Router& router, Probes probes);

}  // namespace admin
