#include "connects/connects.hpp"

#include "platform/core/log.hpp"
#include "platform/core/settings.hpp"
#include "platform/orm/orm.hpp"

namespace connects {
namespace {

constexpr const char* kDefaultSource = "user=postgres host=127.0.0.1 port=5432 dbname=danaloka sslmode=disable";

}  // namespace

void Connects(int argc, const char* const* argv, const std::function<void()>& install_filters) {
  platform::log::debug("Filters init...");
  if (install_filters) install_filters();

  // A failed registration was logged; the synchronisation below ends the process for it.
  platform::orm::PoolOptions pool;
  pool.size = static_cast<int>(platform::settings::integer("DATABASE_POOL_SIZE", pool.size, 1, 1000));
  (void)platform::orm::register_database("default", platform::settings::text("DATABASE_SOURCE", kDefaultSource), pool);

  platform::orm::SyncOptions options;
  options.verbose = true;
  // A failed step was already printed as far as it got; start-up goes on regardless.
  (void)platform::orm::synchronise_alias("default", options);

  platform::orm::run_command_mode(argc, argv);
}

}  // namespace connects
