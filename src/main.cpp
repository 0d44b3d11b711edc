// danaloka: the start-up order, nothing else.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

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
  if (auto registered = models::register_models(); !registered) platform::fatal(registered.error());

  auto config = platform::conf::load_framework_config();
  if (!config) {
    platform::log::err_line(config.error());
    return 2;
  }
  if (config->file_parsed) platform::log::set_framework_position(true);
  platform::web::Router router({.run_mode = config->run_mode, .api_token = platform::settings::text("API_TOKEN")});
  routers::register_routes(router);

  connects::Connects(argc, argv, [&router] { routers::install_cors_filter(router); });

  // One event loop for everything that waits, run on one io thread per core. The records API is
  // served on it beside the worker, which keeps the main thread.
  const unsigned io_threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(io_threads));
  auto keep_running = boost::asio::make_work_guard(io);
  std::unique_ptr<platform::web::Server> server;
  if (const std::string listen = platform::settings::text("HTTP_LISTEN"); !listen.empty()) {
    auto started = platform::web::Server::start(io.get_executor(), router, {.listen = listen});
    if (!started) platform::fatal(started.error());
    server = std::move(started).value();
  }
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

  worker::GetData();

  for (;;) ::pause();
}
