// The process's configuration: every setting, read from the environment and checked once by main
// before anything connects, then passed down piece by piece. Nothing else reads the environment
// (libpq still fills what DATABASE_SOURCE leaves out from its own PG* variables).
//
// read() returns the configuration, or every problem found, one line per bad setting, each naming
// the variable and what is wrong and never a secret's value. main prints the lines on standard
// error and exits with status 2. Settings that clash are bad settings too: ADMIN_LISTEN on an
// address and port that HTTP_LISTEN takes, however either is spelt.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
  // API_TOKEN and API_READ_TOKENS, comma-separated, or read from the files API_TOKEN_FILE and
  // API_READ_TOKENS_FILE; both empty: the API is open.
  std::vector<std::string> api_tokens;
  std::vector<std::string> api_read_tokens;  // GET, HEAD and OPTIONS only
  int http_client_connections = 64;          // per client address; 0: no such cap
  bool access_log = false;

  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  bool records_writer = false;
  bool schema_indexes = true;  // SCHEMA_INDEXES: the schema's indexes beyond the primary keys
  // How long a message set aside on a ".rejected" queue is kept (REJECTED_TTL), at most
  // kLongestRejectedTtl.
  std::chrono::milliseconds rejected_ttl{std::chrono::hours(24 * 30)};
  // LOG_PERSONAL_DATA: off logs a received message as its length and a digest of its Nik, and
  // masks e-mail addresses in the relay's replies.
  bool log_personal_data = true;
};

// The broker's limit for a message's time to live: 2^32 - 1 ms, about 49.7 days.
inline constexpr std::chrono::milliseconds kLongestRejectedTtl{4294967295};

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
// other attributes (reply code 406, PRECONDITION_FAILED), the line that tells the operator what to
// do; empty for any other failure.
std::string queue_clash_advice(std::string_view queue, const platform::Error& error, QueueMode mode);

// Whether two listen addresses ("host:port", "[v6]:port", ":port") take the same port on a common
// address: literal addresses compare as addresses (so "127.0.0.1", "127.000.000.001" and
// "[::ffff:127.0.0.1]" are one), an empty host, "0.0.0.0" or "[::]" takes every address (the IPv4
// wildcard every IPv4 one), "localhost" stands for both loopback addresses, and other names compare
// without regard to letter case. Names are not looked up, so two names of one address pass.
bool same_listener(std::string_view a, std::string_view b);

// Reads the process environment.
platform::Result<Config> read();

}  // namespace config
