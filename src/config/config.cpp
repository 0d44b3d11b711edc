/*
 * Reads the process's settings into one Config and turns the chosen queue mode into what the
 * broker is told. Each setting goes through a shared Reader that collects failures, so reading
 * carries on past a bad value and one run reports them all. Only at the end do the collected
 * errors decide between the Config and a single error. Checks that span two settings, such as
 * clashing listeners or shared tokens, come after both have been read.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"

namespace config {
namespace {

// The broker's reply code for a declaration that clashes with the queue's attributes.
constexpr std::string_view kPreconditionFailed = "406";

// Any name but the two tested gives transient, so a mode added to the choices in read() must be
// added here too.
QueueMode queue_mode_of(const std::string& name) {
  if (name == "durable") return QueueMode::durable;
  if (name == "quorum") return QueueMode::quorum;
  return QueueMode::transient;
}

// libpq's own parse error may quote parts of the string, password included, so it is not passed on.
bool is_connection_string(const std::string& source) {
  // Both results belong to libpq and go back through its own functions: the message with
  // PQfreemem, the options with PQconninfoFree. Null options mean that the string did not parse.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(source.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

// A token file is small; anything larger is not one.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below ' ', as
// positive ones above 0x7f.
bool token_character(char c) { return c > ' ' && c < 0x7f && c != ','; }

// The tokens of `name` (comma-separated), or of the file that `name`_FILE names (separated by
// commas or line ends), never both. A token is printable ASCII without blanks. A setting that is
// given but holds no token is an error, never an open API.
std::vector<std::string> read_tokens(platform::settings::Reader& reader, const std::string& name) {
  // An empty result stands both for "not set" and for "failed"; only the reader's errors tell them
  // apart.
  const std::string file_setting = name + "_FILE";
  std::string list = reader.text(name);
  const std::string path = reader.text(file_setting);
  if (!list.empty() && !path.empty()) {
    reader.fail(name, fmt::format("give it or {}, not both", file_setting));
    return {};
  }
  std::string source = name;
  if (!path.empty()) {
    source = file_setting;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      reader.fail(file_setting, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
      return {};
    }
    // Asks for one byte more than the limit, so that a file of exactly 65536 bytes passes and a
    // longer one is noticed without reading all of it. gcount() then cuts the buffer to what was
    // really read.
    list.resize(kTokenFileLimit + 1);
    file.read(list.data(), static_cast<std::streamsize>(list.size()));
    list.resize(static_cast<std::size_t>(file.gcount()));
    if (list.size() > kTokenFileLimit) {
      reader.fail(file_setting, fmt::format("{} is larger than {} bytes", path, kTokenFileLimit));
      return {};
    }
  } else if (list.empty()) {
    // Neither setting was given: no tokens, and no error.
    return {};
  }
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // The `<=` gives the text after the last separator its turn, even when it is empty. "a,b\n"
  // yields "a", "b" and "", and then start is 5, past the size of 4. An empty file takes one round
  // and ends at the "holds no token" error.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(",\r\n", start), list.size());
    const std::string_view part =
        platform::ascii::trim(std::string_view(list).substr(start, end - start), platform::ascii::kBlanks);
    // True for an empty part, which is then skipped below, so "a,,b" and CRLF line ends are
    // accepted. A blank inside a part survives the trimming and fails here.
    if (!std::all_of(part.begin(), part.end(), token_character)) {
      reader.fail(source, "a token may hold printable ASCII characters only, no blank");
      return {};
    }
    if (!part.empty()) tokens.emplace_back(part);
    start = end + 1;
  }
  if (tokens.empty()) reader.fail(source, "holds no token");
  return tokens;
}

// A listen host as a set of addresses: every one, every IPv4 one, given addresses, or a name.
struct AnyAddress {};
struct AnyIpv4 {};
using Host = std::variant<AnyAddress, AnyIpv4, std::vector<boost::asio::ip::address>, std::string>;

// Names other than localhost are not resolved but kept in lower case, so they can only be compared
// as text. An empty host, as in ":8080", counts as every IPv4 address.
Host host_of(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string host = platform::ascii::lower(text);
  if (host.empty()) return AnyIpv4{};
  if (host == "localhost") {
    return std::vector{boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                       boost::asio::ip::address(boost::asio::ip::address_v6::loopback())};
  }
  boost::system::error_code error;
  boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (error) return host;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_unspecified()) return address.is_v4() ? Host(AnyIpv4{}) : Host(AnyAddress{});
  return std::vector{address};
}

// Goes from the widest kind of host to the narrowest, and each step relies on the kinds before it
// having been dealt with.
bool overlap(const Host& a, const Host& b) {
  using Addresses = std::vector<boost::asio::ip::address>;
  if (std::holds_alternative<AnyAddress>(a) || std::holds_alternative<AnyAddress>(b)) return true;
  // A name counts as IPv4 because what it resolves to is not known here. Only a list without any
  // IPv4 address, such as {::1}, stays clear of AnyIpv4.
  const auto ipv4_or_name = [](const Host& host) {
    const auto* addresses = std::get_if<Addresses>(&host);
    return addresses == nullptr ||
           std::any_of(addresses->begin(), addresses->end(), [](const auto& address) { return address.is_v4(); });
  };
  if (std::holds_alternative<AnyIpv4>(a)) return ipv4_or_name(b);
  if (std::holds_alternative<AnyIpv4>(b)) return ipv4_or_name(a);
  const auto* left = std::get_if<Addresses>(&a);
  const auto* right = std::get_if<Addresses>(&b);
  if (left != nullptr && right != nullptr) {
    return std::any_of(left->begin(), left->end(),
                       [&](const auto& address) { return std::find(right->begin(), right->end(), address) != right->end(); });
  }
  // With both wildcards handled above, a host that is not a list is a name, so std::get cannot
  // throw. A name against a list of addresses is taken as no overlap.
  return left == nullptr && right == nullptr && std::get<std::string>(a) == std::get<std::string>(b);
}

// One event loop per core, but no more loops than database connections: a loop without a
// connection of its own sends its reads through another loop's, and that hop between threads
// costs more than the extra loop gains.
int default_io_threads(int database_pool_size) {
  // hardware_concurrency() may return 0 when the count is unknown; one loop is used then. With 16
  // cores and a pool of 8 the result is 8.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores == 0 ? 1 : static_cast<int>(cores), database_pool_size);
}

}  // namespace

platform::Result<Config> read(platform::settings::Reader& reader) {
  Config config;
  config.run_mode = reader.text("APP_RUNMODE");
  config.config_path = reader.text("APP_CONFIG_PATH");

  // A field whose setting failed may keep its default; that does no harm, as the recorded error
  // keeps this Config from being returned.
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
  // The default depends on the pool size, so that setting has to be read first.
  config.io_threads =
      static_cast<int>(reader.integer("IO_THREADS", default_io_threads(config.database_pool_size), 1, 256));
  config.cors_allowed_origins = reader.text("CORS_ALLOWED_ORIGINS", "*");
  config.api_tokens = read_tokens(reader, "API_TOKEN");
  config.api_read_tokens = read_tokens(reader, "API_READ_TOKENS");
  // Stops at the first shared token, as one report is enough, and the message leaves the token
  // itself out.
  for (const std::string& token : config.api_read_tokens) {
    if (std::find(config.api_tokens.begin(), config.api_tokens.end(), token) != config.api_tokens.end()) {
      reader.fail("API_READ_TOKENS", "holds a token that API_TOKEN holds too");
      break;
    }
  }
  config.http_client_connections = static_cast<int>(reader.integer("HTTP_CLIENT_CONNECTIONS", 64, 0, 100000));
  config.access_log = reader.flag("ACCESS_LOG", false);
  if (!config.http_listen.empty() && !config.admin_listen.empty() &&
      same_listener(config.http_listen, config.admin_listen)) {
    reader.fail("ADMIN_LISTEN", fmt::format("\"{}\" takes the address and port of HTTP_LISTEN=\"{}\"; give each a port "
                                            "of its own",
                                            config.admin_listen, config.http_listen));
  }

  config.shutdown_timeout = reader.duration("SHUTDOWN_TIMEOUT", std::chrono::seconds(10));
  config.records_writer = reader.flag("RECORDS_WRITER", false);
  config.schema_indexes = reader.flag("SCHEMA_INDEXES", true);
  // The field's own initial value serves as the default, so it is set in one place only.
  config.rejected_ttl = reader.duration("REJECTED_TTL", config.rejected_ttl);
  if (config.rejected_ttl > kLongestRejectedTtl) {
    reader.fail("REJECTED_TTL", "must be at most 49d, the broker's limit for a message's time to live");
  }
  config.log_personal_data = reader.flag("LOG_PERSONAL_DATA", true);

  if (!reader.errors().empty()) {
    std::string lines;
    for (const std::string& line : reader.errors()) lines += (lines.empty() ? "" : "\n") + line;
    return platform::Error::invalid(lines);
  }
  return config;
}

// A quorum queue is declared durable as well, since the broker accepts no other kind. The queue
// type is set for quorum alone.
platform::amqp::QueueDeclaration queue_declaration(std::string name, QueueMode mode) {
  platform::amqp::QueueDeclaration declaration;
  declaration.name = std::move(name);
  declaration.durable = mode != QueueMode::transient;
  if (mode == QueueMode::quorum) declaration.queue_type = "quorum";
  return declaration;
}

// Follows the queue's durability: a persistent message would not outlive a transient queue anyway.
platform::amqp::MessageProperties message_properties(QueueMode mode) {
  platform::amqp::MessageProperties properties;
  properties.persistent = mode != QueueMode::transient;
  return properties;
}

// The reverse of queue_mode_of(). The names must stay those that BROKER_QUEUES accepts, because
// the advice below prints them as its values. Without a default case, compilers can warn about a
// mode left out.
std::string_view queue_mode_name(QueueMode mode) {
  switch (mode) {
    case QueueMode::durable: return "durable";
    case QueueMode::quorum: return "quorum";
    case QueueMode::transient: break;
  }
  return "transient";
}

// An empty string means that the error is of another kind and there is nothing to advise.
std::string queue_clash_advice(std::string_view queue, const platform::Error& error, QueueMode mode) {
  if (error.code != kPreconditionFailed) return "";
  return fmt::format(
      "The queue \"{}\" already exists with other attributes than BROKER_QUEUES={} declares: delete the queue, "
      "or set BROKER_QUEUES to the mode it was declared with (transient, durable or quorum)",
      queue, queue_mode_name(mode));
}

bool same_listener(std::string_view a, std::string_view b) {
  const auto colon_a = a.rfind(':');
  const auto colon_b = b.rfind(':');
  if (colon_a == std::string_view::npos || colon_b == std::string_view::npos) return false;
  const auto port = [](std::string_view text) {
    return platform::decimal::parse<unsigned>(text, platform::decimal::Sign::none).value_or(0u);
  };
  // A port that does not parse reads as 0, and 0 never clashes: it asks the system for a free
  // port, so two such listeners get different ones.
  const unsigned port_a = port(a.substr(colon_a + 1));
  return port_a != 0 && port_a == port(b.substr(colon_b + 1)) &&
         overlap(host_of(a.substr(0, colon_a)), host_of(b.substr(0, colon_b)));
}

platform::Result<Config> read() {
  platform::settings::Reader reader;
  return read(reader);
}

}  // namespace config
