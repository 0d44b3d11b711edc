// danaloka: the start-up order, the event loops and the clean stop; nothing else.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin.hpp"
#include "config/config.hpp"
#include "connects/connects.hpp"
#include "controllers/publishers.hpp"
#include "models/registration.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/conf/conf.hpp"
#include "platform/core/event_loops.hpp"
#include "platform/core/fatal.hpp"
#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"
#include "platform/web/web.hpp"
#include "routers/routers.hpp"
#include "worker/worker.hpp"
#include "writer/writer.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// What runs once start-up is done; the clean stop takes it down in this order.
struct Running {
  std::unique_ptr<platform::web::Server> admin;
  std::unique_ptr<platform::web::Server> api;
  std::unique_ptr<worker::Worker> worker;
  std::unique_ptr<writer::Writer> writer;  // only with RECORDS_WRITER=on
  std::unique_ptr<platform::amqp::Publisher> publisher;
  std::shared_ptr<platform::orm::Database> database;
};

// Held-back error lines come out within a second even when nothing else is logged.
net::awaitable<void> flush_held_back_lines() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(1s);
    co_await timer.async_wait(net::use_awaitable);
    platform::log::flush_held_back();
  }
}

// The one line of a stop that reached its time-out: what it left unfinished. The mails in hand go
// back to their queue when the worker's connection closes, and so do the records writer's
// messages.
std::string left_behind(const Running& running, std::chrono::milliseconds limit) {
  const int mails = running.worker ? running.worker->in_hand() : 0;
  std::string line = fmt::format("The stop reached its time-out of {} ms: {} {} handed back to the queue",
                                 limit.count(), mails, mails == 1 ? "mail" : "mails");
  if (running.writer && !running.writer->idle()) line += "; the records writer's messages in hand go back too";
  if (running.api) {
    const std::size_t cut = running.api->requests_under_way();
    line += fmt::format("; {} {} cut", cut, cut == 1 ? "request" : "requests");
  }
  return line;
}

// Takes no new request or delivery, lets those in hand finish within the time-out, then stops
// the event loops; main closes the broker and database connections after it. Running out of time
// is one line, and the exit status stays 0.
net::awaitable<void> stop_cleanly(platform::EventLoops& loops, Running& running, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  net::steady_timer timer(co_await net::this_coro::executor);
  if (running.worker) running.worker->stop_taking();
  if (running.writer) running.writer->stop_taking();
  bool api_ran_out = false;  // the API server still had sessions at the time-out
  if (running.api) {
    timer.expires_at(deadline);
    const auto first = co_await (running.api->shutdown() || timer.async_wait(net::use_awaitable));
    api_ran_out = first.index() == 1;
  }
  // The admin listener answers probes until the rest is done.
  auto busy = [&running] {
    return (running.worker && !running.worker->idle()) || (running.writer && !running.writer->idle());
  };
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(20ms);
    co_await timer.async_wait(net::use_awaitable);
  }
  if (api_ran_out || busy()) platform::log::standard(left_behind(running, limit));
  loops.stop();
}

// The first SIGTERM or SIGINT starts the clean stop; a second one ends the process at once.
void on_stop_signal(net::signal_set& signals, platform::EventLoops& loops, Running& running,
                    std::chrono::milliseconds limit) {
  signals.async_wait([&signals, &loops, &running, limit](const boost::system::error_code& error, int signal) {
    if (error) return;
    platform::log::standard(fmt::format("Stopping on {}: finishing the requests and mails in hand, at most {} ms",
                                        signal == SIGINT ? "SIGINT" : "SIGTERM", limit.count()));
    net::co_spawn(loops.executor(0), stop_cleanly(loops, running, limit), net::detached);
    signals.async_wait([](const boost::system::error_code& again, int) {
      if (again) return;
      platform::log::standard("Stopping at once on a second signal");
      std::_Exit(1);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Every setting is checked before anything is registered or connected.
  const auto settings = config::read();
  if (!settings) {
    platform::log::err_line(settings.error());
    return 2;
  }

  if (auto registered = models::register_models({.indexes = settings->schema_indexes}); !registered)
    platform::fatal(registered.error());

  const routers::ApiFacts api_facts{.listen = settings->http_listen,
                                    .bearer = !settings->api_tokens.empty() || !settings->api_read_tokens.empty(),
                                    .read_tokens = !settings->api_read_tokens.empty(),
                                    .allowed_origins = settings->cors_allowed_origins};
  // `danaloka openapi` prints the API description and ends, before anything connects.
  if (argc > 1 && std::string_view(argv[1]) == "openapi") {
    const auto described = routers::describe_unserved(api_facts, settings->records_writer);
    if (!described) {
      platform::log::err_line(described.error());
      return 2;
    }
    platform::log::out_line(*described);
    return 0;
  }

  auto framework = platform::conf::load_framework_config({settings->run_mode, settings->config_path});
  if (!framework) {
    platform::log::err_line(framework.error());
    return 2;
  }
  if (framework->file_parsed) platform::log::set_framework_position(true);
  platform::web::Router router(
      {.run_mode = framework->run_mode, .api_tokens = settings->api_tokens, .read_tokens = settings->api_read_tokens});

  const auto started = connects::Connects(argc, argv, {settings->database_source, settings->database_pool_size}, [&] {
    routers::install_cors_filter(router, settings->cors_allowed_origins);
  });
  if (!started) {
    platform::log::out_line(started.error());
    platform::fatal_trace_only();
  }
  if (const std::optional<int> command_status = *started) return *command_status;  // a schema command ran

  // Before the event loops: sessions refer to the routers, and through them to what their routes
  // are bound to, until they end.
  platform::web::Router admin_router;
  std::optional<controllers::BrokerSender> sender;
  std::optional<controllers::Services> services;
  std::optional<admin::Monitor> monitor;
  std::string api_description;  // GET /openapi.json

  // One event loop per io thread, each run by its thread alone. The API's connections and the
  // database pool spread over all of them, a request staying on its loop; the worker, the records
  // writer, the admin listener (and so /ready's ping) live on loop 0 and use loop 0's connections.
  platform::EventLoops loops(settings->io_threads);
  const platform::EventLoops::Executor first_loop = loops.executor(0);
  Running running;
  running.database = platform::orm::database("default");  // Connects made it, or failed
  if (settings->records_writer) {
    if (auto prepared = writer::prepare(*running.database); !prepared) platform::fatal(prepared.error());
  }
  running.database->start(loops.executors());

  // The worker subscribes first: a broker that refuses it ends start-up before anything else talks
  // to the broker.
  auto worker = worker::Worker::start(first_loop, {.broker = settings->broker,
                                                   .queue_mode = settings->queue_mode,
                                                   .relay = settings->relay,
                                                   .sender = settings->mail_sender,
                                                   .concurrency = settings->mail_concurrency,
                                                   .retry_limit = settings->mail_retry_limit,
                                                   .log_personal_data = settings->log_personal_data});
  if (!worker) platform::fatal(worker.error());
  running.worker = std::move(worker).value();

  auto publisher = platform::amqp::Publisher::start({.url = settings->broker});
  if (!publisher) platform::fatal(publisher.error());
  running.publisher = std::move(publisher).value();
  sender.emplace(*running.publisher, settings->queue_mode);
  services.emplace(controllers::Services{
      .database = *running.database, .messages = *sender, .records_writer = settings->records_writer});
  routers::register_routes(router, *services);
  routers::router_openapi(router, api_description);
  auto described = routers::describe(router, api_facts);
  if (!described) platform::fatal(described.error());
  api_description = std::move(described).value();
  running.worker->run(*running.publisher);

  if (!settings->http_listen.empty()) {
    auto api =
        platform::web::Server::start(loops.executors(), router,
                                     {.listen = settings->http_listen,
                                      .client_connections = static_cast<std::size_t>(settings->http_client_connections),
                                      .access_log = settings->access_log,
                                      .log_personal_data = settings->log_personal_data});
    if (!api) platform::fatal(api.error());
    running.api = std::move(api).value();
  }

  if (settings->records_writer) {
    auto records_writer = writer::Writer::start(
        first_loop,
        {.broker = settings->broker, .queue_mode = settings->queue_mode, .rejected_ttl = settings->rejected_ttl},
        *running.publisher, running.database);
    if (!records_writer) platform::fatal(records_writer.error());
    running.writer = std::move(records_writer).value();
  }

  if (!settings->admin_listen.empty()) {
    monitor.emplace(admin::Probes{.database = running.database,
                                  .broker_up = [&running] { return running.worker->connected(); },
                                  .relay_up = [&running] { return running.worker->relay_up(); },
                                  .consumer_reconnects = [&running] { return running.worker->reconnects(); },
                                  .publisher_reconnects = [&running] { return running.publisher->reconnects(); }});
    admin::register_routes(admin_router, *monitor);
    auto admin = platform::web::Server::start(first_loop, admin_router, {.listen = settings->admin_listen});
    if (!admin) platform::fatal(admin.error());
    running.admin = std::move(admin).value();
  }

  net::signal_set signals(loops.context(0), SIGINT, SIGTERM);
  on_stop_signal(signals, loops, running, settings->shutdown_timeout);
  net::co_spawn(first_loop, flush_held_back_lines(), net::detached);

  loops.run();  // until the stop; every loop's thread is joined

  running.worker->close();
  if (running.writer) running.writer->close();
  running.publisher->stop();
  running.database->stop();
  platform::log::standard("Stopped");
  return 0;
}
