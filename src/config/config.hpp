// The process's configuration: every setting, read from the environment and checked once by main
// before anything connects, then passed down piece by piece. Nothing else reads the environment
// (libpq still fills what DATABASE_SOURCE leaves out from its own PG* variables).
//
// read() returns the configuration, or every problem found, one line per bad setting, each naming
// the variable and what is wrong and never a secret's value. main prints the lines on standard
// error and exits with status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/core/settings.hpp"
#include "platform/smtp/smtp.hpp"

namespace config {

// How the queues are declared and their messages sent.
enum class QueueMode {
  transient,  // not durable, messages not persistent: a broker restart loses what is queued
  durable,    // durable queues, persistent messages
  quorum,     // replicated quorum queues, persistent messages
};

struct Config {
  // The web framework's run mode and configuration file path (APP_RUNMODE, APP_CONFIG_PATH).
  std::string run_mode;
  std::string config_path;

  platform::amqp::Url broker;  // BROKER_URL
  QueueMode queue_mode = QueueMode::transient;

  std::string database_source;  // DATABASE_SOURCE, libpq key=value
  int database_pool_size = 8;

  platform::smtp::Config relay;  // SMTP_HOST, SMTP_PORT, SMTP_USERNAME, SMTP_PASSWORD
  std::string mail_sender;       // MAIL_SENDER
  int mail_concurrency = 16;
  std::chrono::hours mail_retry_limit{72};

  std::string http_listen;   // empty: no API listener
  std::string admin_listen;  // empty: no admin listener
  int io_threads = 1;
  std::string cors_allowed_origins = "*";
  std::string api_token;  // empty: the API is open

  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  bool records_writer = false;
  bool schema_indexes = true;  // SCHEMA_INDEXES: the schema's indexes beyond the primary keys
};

inline constexpr std::string_view kDefaultDatabaseSource =
    "user=postgres host=127.0.0.1 port=5432 dbname=danaloka sslmode=disable";

platform::Result<Config> read(platform::settings::Reader& reader);

// How a queue of ours is declared under the mode: today's plain declaration for transient (not
// durable, no arguments); durable for durable; durable with x-queue-type "quorum" for quorum.
platform::amqp::QueueDeclaration queue_declaration(std::string name, QueueMode mode);

// The properties of the messages we publish under the mode: persistent unless transient.
platform::amqp::MessageProperties message_properties(QueueMode mode);

// The BROKER_QUEUES value that names the mode.
std::string_view queue_mode_name(QueueMode mode);

// For a declaration of `queue` that the broker refused because the queue already exists with
// other attributes (406 PRECONDITION_FAILED in `error`), the line that tells the operator what to
// do; empty for any other failure.
std::string queue_clash_advice(std::string_view queue, std::string_view error, QueueMode mode);

// Reads the process environment.
platform::Result<Config> read();

}  // namespace config
