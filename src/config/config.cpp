#include "config/config.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <thread>

namespace config {
namespace {

QueueMode queue_mode_of(const std::string& name) {
  if (name == "durable") return QueueMode::durable;
  if (name == "quorum") return QueueMode::quorum;
  return QueueMode::transient;
}

// libpq's own parse error may quote parts of the string, password included, so it is not passed on.
bool is_connection_string(const std::string& source) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(source.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

int default_io_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace

platform::Result<Config> read(platform::settings::Reader& reader) {
  Config config;
  config.run_mode = reader.text("APP_RUNMODE");
  config.config_path = reader.text("APP_CONFIG_PATH");

  if (auto url = platform::amqp::parse_url(reader.text("BROKER_URL", platform::amqp::kDefaultUrl)); url) {
    config.broker = *url;
  } else {
    reader.fail("BROKER_URL", url.error());
  }
  config.queue_mode = queue_mode_of(reader.choice("BROKER_QUEUES", "transient", {"transient", "durable", "quorum"}));

  config.database_source = reader.text("DATABASE_SOURCE", kDefaultDatabaseSource);
  if (!is_connection_string(config.database_source)) {
    reader.fail("DATABASE_SOURCE", "must be a libpq connection string of key=value pairs");
  }
  config.database_pool_size = static_cast<int>(reader.integer("DATABASE_POOL_SIZE", 8, 1, 1000));

  config.relay.host = reader.text("SMTP_HOST");
  config.relay.port = reader.port("SMTP_PORT", 465);
  config.relay.username = reader.text("SMTP_USERNAME");
  config.relay.password = reader.text("SMTP_PASSWORD");
  config.mail_sender = reader.text("MAIL_SENDER");
  config.mail_concurrency = static_cast<int>(reader.integer("MAIL_CONCURRENCY", 16, 1, 1000));
  config.mail_retry_limit = std::chrono::hours(reader.integer("MAIL_RETRY_HOURS", 72, 1, 24 * 365));

  config.http_listen = reader.listen_address("HTTP_LISTEN");
  config.admin_listen = reader.listen_address("ADMIN_LISTEN");
  config.io_threads = static_cast<int>(reader.integer("IO_THREADS", default_io_threads(), 1, 256));
  config.cors_allowed_origins = reader.text("CORS_ALLOWED_ORIGINS", "*");
  config.api_token = reader.text("API_TOKEN");

  config.shutdown_timeout = reader.duration("SHUTDOWN_TIMEOUT", std::chrono::seconds(10));
  config.records_writer = reader.flag("RECORDS_WRITER", false);
  config.schema_indexes = reader.flag("SCHEMA_INDEXES", true);

  if (!reader.errors().empty()) {
    std::string lines;
    for (const std::string& line : reader.errors()) lines += (lines.empty() ? "" : "\n") + line;
    return platform::Error::invalid(lines);
  }
  return config;
}

platform::amqp::QueueDeclaration queue_declaration(std::string name, QueueMode mode) {
  platform::amqp::QueueDeclaration declaration;
  declaration.name = std::move(name);
  declaration.durable = mode != QueueMode::transient;
  if (mode == QueueMode::quorum) declaration.queue_type = "quorum";
  return declaration;
}

platform::amqp::MessageProperties message_properties(QueueMode mode) {
  platform::amqp::MessageProperties properties;
  properties.persistent = mode != QueueMode::transient;
  return properties;
}

std::string_view queue_mode_name(QueueMode mode) {
  switch (mode) {
    case QueueMode::durable: return "durable";
    case QueueMode::quorum: return "quorum";
    case QueueMode::transient: break;
  }
  return "transient";
}

std::string queue_clash_advice(std::string_view queue, std::string_view error, QueueMode mode) {
  if (error.find("(406)") == std::string_view::npos) return "";
  return fmt::format(
      "The queue \"{}\" already exists with other attributes than BROKER_QUEUES={} declares: delete the queue, "
      "or set BROKER_QUEUES to the mode it was declared with (transient, durable or quorum)",
      queue, queue_mode_name(mode));
}

platform::Result<Config> read() {
  platform::settings::Reader reader;
  return read(reader);
}

}  // namespace config
