// The start-up routine: the "Filters init..." line, the request filters, the database alias
// "default" from the database settings, the start-up schema synchronisation, and the hand-over to the
// schema command mode when the first argument is "orm" (which ends the process).
//
// A database that cannot be reached ends the process with status 2 before anything else is
// contacted. Runs once, on the main thread, after the models are registered.
#pragma once

#include <functional>
#include <string>

namespace connects {

struct DatabaseSettings {
  std::string source;  // DATABASE_SOURCE
  int pool_size = 8;   // DATABASE_POOL_SIZE
};

// `install_filters` puts the request filters on the router; empty while no router exists.
void Connects(int argc, const char* const* argv, const DatabaseSettings& database,
              const std::function<void()>& install_filters = {});

}  // namespace connects
