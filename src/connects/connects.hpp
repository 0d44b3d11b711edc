// The start-up routine: the "Filters init..." line, the request filters, the database alias
// "default" from the database settings, the start-up schema synchronisation, and the hand-over to the
// schema command mode when the first argument is "orm".
//
// Returns nothing to do when the process goes on to serve, or the status it must end with when a
// schema command ran. Fails (not_found, with the line to print) when the alias "default" could
// not be made, that is, when the database cannot be reached: the process must then end with status
// 2 before anything else is contacted. A failed step of the synchronisation is printed and passed
// over. Runs once, on the main thread, after the models are registered; never ends the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace connects {

struct DatabaseSettings {
  std::string source;  // DATABASE_SOURCE
  int pool_size = 8;   // DATABASE_POOL_SIZE
};

// `install_filters` puts the request filters on the router; empty while no router exists.
platform::Result<std::optional<int>> Connects(int argc, const char* const* argv, const DatabaseSettings& database,
                                              const std::function<void()>& install_filters = {});

}  // namespace connects
