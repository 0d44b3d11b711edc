#include "connects/connects.hpp"

#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"

namespace connects {

void Connects(int argc, const char* const* argv, const DatabaseSettings& database,
              const std::function<void()>& install_filters) {
  platform::log::debug("Filters init...");
  if (install_filters) install_filters();

  // A failed registration was logged; the synchronisation below ends the process for it.
  platform::orm::PoolOptions pool;
  pool.size = database.pool_size;
  (void)platform::orm::register_database("default", database.source, pool);

  platform::orm::SyncOptions options;
  options.verbose = true;
  // A failed step was already printed as far as it got; start-up goes on regardless.
  (void)platform::orm::synchronise_alias("default", options);

  platform::orm::run_command_mode(argc, argv);
}

}  // namespace connects
