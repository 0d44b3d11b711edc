#include "connects/connects.hpp"

#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"

namespace connects {

platform::Result<std::optional<int>> Connects(int argc, const char* const* argv, const DatabaseSettings& database,
                                              const std::function<void()>& install_filters) {
  platform::log::debug("Filters init...");
  if (install_filters) install_filters();

  // A failed registration was logged; the synchronisation below then finds no alias "default".
  platform::orm::PoolOptions pool;
  pool.size = database.pool_size;
  (void)platform::orm::register_database("default", database.source, pool);

  platform::orm::SyncOptions options;
  options.verbose = true;
  // A failed step was already printed as far as it got; start-up goes on regardless. Only a
  // missing alias "default" is not found: there is no database to serve from.
  const platform::Status synchronised = platform::orm::synchronise_alias("default", options);
  if (!synchronised && synchronised.kind() == platform::ErrorKind::not_found) return synchronised.failure();

  return platform::orm::run_command_mode(argc, argv);
}

}  // namespace connects
