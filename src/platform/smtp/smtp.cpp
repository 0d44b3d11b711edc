#include "platform/smtp/smtp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <map>
#include <memory>
#include <string_view>

#include "platform/core/ascii.hpp"
#include "platform/smtp/reply.hpp"

namespace platform::smtp {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// The name we greet the relay with; the same name, written as a host, means this machine.
constexpr std::string_view kLoopbackName = "localhost";

constexpr auto kAwaitable = net::as_tuple(net::use_awaitable);

// What a step of the exchange returns: the failure that ends the exchange, or nothing.
using Trouble = std::optional<Error>;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

// The texts of a reply's lines, joined by "\n".
std::string text_of(const Reply& reply) {
  std::string text;
  for (const std::string& line : reply.lines) {
    if (&line != &reply.lines.front()) text += '\n';
    text += line;
  }
  return text;
}

// An expected code of one, two or three digits matches the first digits of the reply's code;
// 0 matches any reply.
bool code_matches(int code, int expected) {
  if (expected == 0) return true;
  if (expected < 10) return code / 100 == expected;
  if (expected < 100) return code / 10 == expected;
  return code == expected;
}

// A reply that ends the exchange: a 5xx is permanent, anything else may pass. The code is the
// reply's.
Error reply_failure(const Reply& reply) {
  const bool permanent = reply.code >= 500 && reply.code < 600;
  return Error{permanent ? ErrorKind::permanent : ErrorKind::transient,
               fmt::format("{:03d} {}", reply.code, text_of(reply))}
      .with_code(fmt::format("{:03d}", reply.code));
}

// The first line of an EHLO reply greets; every further line names one extension (keywords are
// case-insensitive, so they are kept in upper case) and its parameters.
std::map<std::string, std::string> parse_extensions(const Reply& reply) {
  std::map<std::string, std::string> extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string_view line = reply.lines[i];
    const size_t blank = line.find(' ');
    extensions[ascii::upper(line.substr(0, blank))] =
        blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  }
  return extensions;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool names_local_machine(std::string_view host) {
  return host == kLoopbackName || host == "127.0.0.1" || host == "::1";
}

std::optional<net::ip::address> ip_literal(const std::string& host) {
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) return {};
  return address;
}

std::string join_host_port(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The network or TLS layer's own text, starting in lower case as it sits inside our messages
// ("connect: connection refused").
std::string layer_text(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = ascii::lower(text[0]);
  return text;
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

// The message as DATA carries it: every line ended by CR LF, a dot at the start of a line
// doubled, and the closing line of a single dot. A lone LF and a lone CR both count as line ends,
// so that no text in the message (a name from a queue message, say) can smuggle in a line that
// the relay reads as the end of the data.
std::string data_payload(std::string_view message) {
  std::string payload;
  payload.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      payload += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') payload += '.';
    payload += c;
    line_start = false;
  }
  if (!line_start) payload += "\r\n";
  payload += ".\r\n";
  return payload;
}

struct Completion {
  error_code ec;
  size_t bytes = 0;
};

// A host name lookup that the session may stop waiting for: the resolver cannot cut the
// system's lookup short, so its result goes to this state, which outlives an impatient session.
struct Lookup {
  explicit Lookup(const net::any_io_executor& executor, Clock::time_point deadline) : wake(executor, deadline) {}
  net::steady_timer wake;  // expires at the deadline, or is cancelled when the lookup returns
  bool done = false;
  error_code ec;
  tcp::resolver::results_type results;
};

// One SMTP conversation over one connection. Its coroutines run on the strand it was made with,
// which also runs the completions of its operations, timers and lookup. Every network wait races
// a timer set to its deadline; when the timer wins the operation is cancelled and the connection
// closed.
class Session {
 public:
  Session(const Config& config, const net::any_io_executor& executor) : config_(config), socket_(executor) {}

  net::awaitable<Trouble> exchange(const std::string& from, const std::vector<std::string>& recipients,
                                   const std::string& message) {
    if (auto trouble = co_await start()) co_return trouble;
    if (auto trouble = co_await deliver(from, recipients, message)) co_return trouble;
    // The relay has taken the message: how it answers QUIT cannot unsend it.
    co_await quit();
    co_return Trouble{};
  }

  // The session start alone, then QUIT.
  net::awaitable<Trouble> probe() {
    if (auto trouble = co_await start()) co_return trouble;
    co_await quit();
    co_return Trouble{};
  }

  // The step that failed, as Outcome names it.
  const std::string& step() const { return step_; }
  bool in_session_start() const { return in_session_start_; }

 private:
  net::awaitable<Trouble> start() {
    in_session_start_ = true;
    auto trouble = co_await open();
    if (!trouble) {
      in_session_start_ = false;
      co_return trouble;
    }
    // Refusals up to here concern the relay or our own settings, never a message: a wrong
    // password must not make every message count as undeliverable.
    trouble->kind = ErrorKind::transient;
    co_return trouble;
  }

  // Waits for `operation` until `deadline`. Nothing when the deadline came first; the
  // operation is then cancelled and the connection closed.
  net::awaitable<std::optional<Completion>> within(Clock::time_point deadline, net::awaitable<Completion> operation) {
    net::steady_timer timer(socket_.get_executor(), deadline);
    auto first = co_await (std::move(operation) || timer.async_wait(kAwaitable));
    if (first.index() == 0) co_return std::get<0>(first);
    close();
    co_return std::nullopt;
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  Clock::time_point reply_deadline() const { return Clock::now() + config_.reply_timeout; }

  // Connects, greets and, where the rules allow, secures and authenticates the connection.
  net::awaitable<Trouble> open() {
    step_ = "connect";
    if (auto trouble = co_await connect()) co_return trouble;
    if (config_.implicit_tls.value_or(config_.port == 465)) {
      step_ = "TLS";
      if (auto trouble = co_await start_tls(reply_deadline())) co_return trouble;
    }
    step_ = "greeting";
    Reply greeting;
    if (auto trouble = co_await read_reply(greeting, "the greeting", reply_deadline())) co_return trouble;
    if (greeting.code != 220) co_return reply_failure(greeting);
    if (auto trouble = co_await hello()) co_return trouble;
    if (!tls_ && announced("STARTTLS")) {
      if (auto trouble = co_await command("STARTTLS", "STARTTLS", 220)) co_return trouble;
      if (auto trouble = co_await start_tls(reply_deadline())) co_return trouble;
      if (auto trouble = co_await ehlo()) co_return trouble;
    }
    if (!config_.username.empty() && extensions_) {
      step_ = "AUTH";
      if (!announced("AUTH")) co_return Error::transient("smtp: server doesn't support AUTH");
      if (auto trouble = co_await authenticate()) co_return trouble;
    }
    co_return Trouble{};
  }

  bool announced(const std::string& extension) const { return extensions_ && extensions_->count(extension) > 0; }

  net::awaitable<Trouble> connect() {
    const auto deadline = Clock::now() + config_.connect_timeout;
    const std::string address = join_host_port(config_.host, config_.port);
    const auto timed_out = Error::transient(fmt::format("smtp: timed out connecting to {}", address));
    std::vector<tcp::endpoint> endpoints;
    if (const auto literal = ip_literal(config_.host)) {
      endpoints.emplace_back(*literal, config_.port);
    } else {
      auto lookup = std::make_shared<Lookup>(socket_.get_executor(), deadline);
      tcp::resolver resolver(socket_.get_executor());
      resolver.async_resolve(config_.host, std::to_string(config_.port), tcp::resolver::numeric_service,
                             [lookup](error_code ec, tcp::resolver::results_type results) {
                               lookup->done = true;
                               lookup->ec = ec;
                               lookup->results = std::move(results);
                               lookup->wake.cancel();
                             });
      if (!lookup->done) co_await lookup->wake.async_wait(kAwaitable);
      if (!lookup->done || Clock::now() >= deadline) co_return timed_out;
      if (lookup->ec)
        co_return Error::transient(fmt::format("dial tcp: lookup {}: {}", config_.host, layer_text(lookup->ec)));
      for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    }
    // Like any client we try each address in turn, and report the first refusal.
    std::optional<Error> first_refusal;
    for (const tcp::endpoint& endpoint : endpoints) {
      auto connected = co_await within(deadline, connect_to(endpoint));
      if (!connected) co_return timed_out;
      if (!connected->ec) co_return Trouble{};
      if (!first_refusal) {
        const std::string peer = join_host_port(endpoint.address().to_string(), endpoint.port());
        first_refusal = Error::transient(fmt::format("dial tcp {}: connect: {}", peer, layer_text(connected->ec)));
      }
      close();
    }
    if (first_refusal) co_return first_refusal;
    co_return Error::transient(fmt::format("dial tcp: lookup {}: no address", config_.host));
  }

  net::awaitable<Completion> connect_to(tcp::endpoint endpoint) {
    auto [ec] = co_await socket_.async_connect(endpoint, kAwaitable);
    co_return Completion{ec};
  }

  net::awaitable<Trouble> start_tls(Clock::time_point deadline) {
    tls_context_.emplace(ssl::context::tls_client);
    error_code ec;
    tls_context_->set_default_verify_paths(ec);  // none found: the extra CA file may still do
    if (!config_.extra_ca_file.empty()) {
      tls_context_->load_verify_file(config_.extra_ca_file, ec);
      if (ec) {
        co_return Error::transient(
            fmt::format("tls: cannot load the CA file {}: {}", config_.extra_ca_file, layer_text(ec)));
      }
    }
    tls_context_->set_verify_mode(ssl::verify_peer);
    tls_.emplace(socket_, *tls_context_);
    if (auto trouble = name_the_server(tls_->native_handle())) co_return trouble;

    // Whatever the relay sent ahead of the handshake came unprotected: it must not be read as
    // if it had come under TLS.
    buffer_.clear();
    auto shaken = co_await within(deadline, handshake());
    if (!shaken) co_return Error::transient("smtp: timed out during the TLS handshake");
    if (shaken->ec) {
      const long verdict = SSL_get_verify_result(tls_->native_handle());
      if (verdict != X509_V_OK) {
        co_return Error::transient(
            fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verdict)));
      }
      co_return Error::transient(fmt::format("tls: handshake failed: {}", layer_text(shaken->ec)));
    }
    co_return Trouble{};
  }

  net::awaitable<Completion> handshake() {
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, kAwaitable);
    co_return Completion{ec};
  }

  // The certificate must name the relay's host; a host name also goes out as SNI, an address
  // does not.
  Trouble name_the_server(SSL* handle) {
    const std::string& host = config_.host;
    bool named = false;
    if (ip_literal(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1;
    }
    if (!named) return Error::transient(fmt::format("tls: cannot use {} as the server name", host));
    return {};
  }

  // EHLO, or HELO when the relay refuses EHLO; after HELO no extension is known.
  net::awaitable<Trouble> hello() {
    Reply reply;
    if (auto trouble = co_await command(fmt::format("EHLO {}", kLoopbackName), "EHLO", 0, &reply)) {
      co_return trouble;
    }
    if (reply.code != 250) co_return co_await command(fmt::format("HELO {}", kLoopbackName), "HELO", 250);
    extensions_ = parse_extensions(reply);
    co_return Trouble{};
  }

  net::awaitable<Trouble> ehlo() {
    Reply reply;
    if (auto trouble = co_await command(fmt::format("EHLO {}", kLoopbackName), "EHLO", 250, &reply)) {
      co_return trouble;
    }
    extensions_ = parse_extensions(reply);
    co_return Trouble{};
  }

  net::awaitable<Trouble> authenticate() {
    if (!tls_ && !names_local_machine(config_.host)) {
      co_await quit();
      co_return Error::transient("unencrypted connection");
    }
    std::string credentials;
    credentials += '\0';
    credentials += config_.username;
    credentials += '\0';
    credentials += config_.password;
    Reply reply;
    if (auto trouble = co_await command("AUTH PLAIN " + base64(credentials), "AUTH", 0, &reply)) {
      co_return trouble;
    }
    if (reply.code == 235) co_return Trouble{};

    Error failure = reply.code == 334 ? Error::transient("smtp: unexpected server challenge").with_code("334")
                                      : reply_failure(reply);
    // Cancel whatever the relay still thinks is going on, then leave properly.
    (void)co_await command("*", "*", 0);
    co_await quit();
    co_return failure;
  }

  net::awaitable<Trouble> deliver(const std::string& from, const std::vector<std::string>& recipients,
                                  const std::string& message) {
    std::string mail = fmt::format("MAIL FROM:<{}>", from);
    if (announced("8BITMIME")) mail += " BODY=8BITMIME";
    if (announced("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto trouble = co_await command(mail, "MAIL FROM", 250)) co_return trouble;
    for (const std::string& recipient : recipients) {
      const std::string rcpt = fmt::format("RCPT TO:<{}>", recipient);
      if (auto trouble = co_await command(rcpt, "RCPT TO", 25)) co_return trouble;
    }
    if (auto trouble = co_await command("DATA", "DATA", 354)) co_return trouble;

    step_ = "end of DATA";
    const auto deadline = Clock::now() + config_.data_end_timeout;
    if (auto trouble = co_await write(data_payload(message), "the message", deadline)) co_return trouble;
    Reply reply;
    if (auto trouble = co_await read_reply(reply, "the reply to the end of DATA", deadline)) co_return trouble;
    if (reply.code != 250) co_return reply_failure(reply);
    co_return Trouble{};
  }

  // A polite goodbye whose outcome changes nothing.
  net::awaitable<void> quit() { (void)co_await command("QUIT", "QUIT", 0); }

  // Sends one command line and reads its reply, which must match `expected` (see code_matches).
  // `name` stands for the command in error texts, so that no credential ends up in one.
  net::awaitable<Trouble> command(std::string_view line, std::string_view name, int expected,
                                  Reply* reply_out = nullptr) {
    // Leaving (QUIT) and cancelling (*) follow a failure that is already named.
    if (name != "QUIT" && name != "*") step_ = name;
    const auto deadline = reply_deadline();
    if (auto trouble = co_await write(fmt::format("{}\r\n", line), name, deadline)) co_return trouble;
    Reply reply;
    const std::string awaited = fmt::format("the reply to {}", name);
    if (auto trouble = co_await read_reply(reply, awaited, deadline)) co_return trouble;
    if (!code_matches(reply.code, expected)) co_return reply_failure(reply);
    if (reply_out) *reply_out = std::move(reply);
    co_return Trouble{};
  }

  net::awaitable<Trouble> write(std::string bytes, std::string_view what, Clock::time_point deadline) {
    auto written = co_await within(deadline, write_all(bytes));
    if (!written) co_return Error::transient(fmt::format("smtp: timed out sending {}", what));
    if (written->ec) co_return Error::transient(fmt::format("smtp: sending {}: {}", what, layer_text(written->ec)));
    co_return Trouble{};
  }

  net::awaitable<Completion> write_all(std::string_view bytes) {
    auto [ec, n] = tls_ ? co_await net::async_write(*tls_, net::buffer(bytes), kAwaitable)
                        : co_await net::async_write(socket_, net::buffer(bytes), kAwaitable);
    co_return Completion{ec, n};
  }

  // Reads one reply of one or more lines (see parse_reply). Bytes that follow it stay in the
  // buffer for the next reply.
  net::awaitable<Trouble> read_reply(Reply& reply, std::string_view awaited, Clock::time_point deadline) {
    for (;;) {
      const ParsedReply parsed = parse_reply(buffer_);
      if (parsed.error == ReplyError::too_long) {
        co_return Error::transient(fmt::format("smtp: {} is longer than {} bytes", awaited, kMaxReplyBytes));
      }
      if (parsed.error == ReplyError::not_a_reply) {
        co_return Error::transient(
            fmt::format("smtp: not an SMTP reply, waiting for {}: {:.200}", awaited, parsed.bad_line));
      }
      if (parsed.complete) {
        reply.code = parsed.code;
        reply.lines.assign(parsed.lines.begin(), parsed.lines.end());
        buffer_.erase(0, parsed.consumed);
        co_return Trouble{};
      }
      auto read = co_await within(deadline, read_some());
      if (!read) co_return Error::transient(fmt::format("smtp: timed out waiting for {}", awaited));
      if (read->ec) co_return Error::transient(fmt::format("smtp: reading {}: {}", awaited, layer_text(read->ec)));
    }
  }

  // Appends what the relay has sent to the buffer.
  net::awaitable<Completion> read_some() {
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(net::buffer(chunk_), kAwaitable)
                        : co_await socket_.async_read_some(net::buffer(chunk_), kAwaitable);
    buffer_.append(chunk_.data(), n);
    co_return Completion{ec, n};
  }

  const Config& config_;
  tcp::socket socket_;
  std::optional<ssl::context> tls_context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;                  // set once TLS has been started
  std::string buffer_;                                            // read from the relay, not yet taken
  std::array<char, 4096> chunk_;                                  // one read's bytes
  std::optional<std::map<std::string, std::string>> extensions_;  // none known after HELO
  std::string step_;                                              // the step under way
  bool in_session_start_ = false;
};

// One session: the whole exchange, or (probing) its start and QUIT.
net::awaitable<Outcome> converse(Config config, bool probing, std::string from, std::vector<std::string> recipients,
                                 std::string message) {
  if (has_line_break(from) || std::any_of(recipients.begin(), recipients.end(), has_line_break)) {
    co_return Outcome{Error::invalid("smtp: A line must not contain CR or LF"), "", false};
  }
  try {
    // The session's own steps (an operation and its timer, a lookup and its wake-up) may
    // complete at once; on a strand of the caller's executor they never run at the same time,
    // whatever number of threads run that executor.
    const auto strand = net::make_strand(co_await net::this_coro::executor);
    Session session(config, strand);
    // Chosen in a statement of its own: g++ 12 destroys a temporary awaitable chosen by ?: inside a
    // co_await expression twice.
    net::awaitable<Trouble> run = probing ? session.probe() : session.exchange(from, recipients, message);
    const Trouble failure = co_await net::co_spawn(strand, std::move(run), net::use_awaitable);
    if (failure) co_return Outcome{*failure, session.step(), session.in_session_start()};
    co_return Outcome{};
  } catch (const std::exception& error) {  // out of memory, or OpenSSL unable to set up at all
    co_return Outcome{Error::transient(fmt::format("smtp: {}", error.what())), "", true};
  }
}

}  // namespace

// Not coroutines themselves: the copies are made here, at the call, into the frame of converse.
net::awaitable<Outcome> send_mail(const Config& config, const std::string& from,
                                  const std::vector<std::string>& recipients, const std::string& message) {
  return converse(config, false, from, recipients, message);
}

net::awaitable<Outcome> probe(const Config& config) { return converse(config, true, {}, {}, {}); }

}  // namespace platform::smtp
