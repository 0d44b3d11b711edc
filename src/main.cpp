// danaloka: the start-up order, nothing else.
#include <unistd.h>

#include "config/config.hpp"
#include "connects/connects.hpp"
#include "models/registration.hpp"
#include "platform/conf/conf.hpp"
#include "platform/core/fatal.hpp"
#include "platform/core/log.hpp"
#include "platform/core/settings.hpp"
#include "platform/web/web.hpp"
#include "routers/routers.hpp"
#include "worker/worker.hpp"

int main(int argc, char** argv) {
  // Every setting is checked before anything is registered or connected.
  const auto settings = config::read();
  if (!settings) {
    platform::log::err_line(settings.error());
    return 2;
  }

  if (auto registered = models::register_models(); !registered) platform::fatal(registered.error());

  auto config = platform::conf::load_framework_config({settings->run_mode, settings->config_path});
  if (!config) {
    platform::log::err_line(config.error());
    return 2;
  }
  if (config->file_parsed) platform::log::set_framework_position(true);
  platform::web::Router router({.run_mode = config->run_mode, .api_token = settings->api_token});
  routers::register_routes(router);

  connects::Connects(argc, argv, [&] { routers::install_cors_filter(router, settings->cors_allowed_origins); });

  // The records API is served beside the worker, which keeps the main thread.
  std::unique_ptr<platform::web::Server> server;
  if (const auto options = platform::web::server_options_from_settings(); !options.listen.empty()) {
    auto started = platform::web::Server::start(router, options);
    if (!started) platform::fatal(started.error());
    server = std::move(started).value();
  }
  worker::GetData();

  for (;;) ::pause();
}
