#include "platform/smtp/smtp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <map>
#include <string_view>

namespace platform::smtp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The name we greet the relay with; the same name, written as a host, means this machine.
constexpr std::string_view kLoopbackName = "localhost";

// A relay's reply, all its lines together, may not be longer than this: a hostile relay must not
// make us buffer without end.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct Failure {
  std::string text;
  bool permanent = false;
};

// What a step of the exchange returns: the failure that ends the exchange, or nothing.
using Trouble = std::optional<Failure>;

struct Reply {
  int code = 0;
  std::string text;  // the texts of its lines, joined by "\n"
};

struct ReplyLine {
  int code = 0;
  bool continues = false;
  std::string_view text;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An expected code of one, two or three digits matches the first digits of the reply's code;
// 0 matches any reply.
bool code_matches(int code, int expected) {
  if (expected == 0) return true;
  if (expected < 10) return code / 100 == expected;
  if (expected < 100) return code / 10 == expected;
  return code == expected;
}

Failure reply_failure(const Reply& reply) {
  return {fmt::format("{:03d} {}", reply.code, reply.text), reply.code >= 500 && reply.code < 600};
}

// "250 text", "250-text" (more lines follow) or a bare "250".
std::optional<ReplyLine> parse_reply_line(std::string_view line) {
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, is_digit)) return {};
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (code < 100) return {};
  if (line.size() == 3) return ReplyLine{code, false, {}};
  if (line[3] != ' ' && line[3] != '-') return {};
  return ReplyLine{code, line[3] == '-', line.substr(4)};
}

// The first line of an EHLO reply greets; every further line names one extension (keywords are
// case-insensitive, so they are kept in upper case) and its parameters.
std::map<std::string, std::string> parse_extensions(std::string_view text) {
  std::map<std::string, std::string> extensions;
  size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    const size_t end = text.find('\n', start + 1);
    const std::string_view line = text.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    const size_t blank = line.find(' ');
    std::string keyword(line.substr(0, blank));
    for (char& c : keyword) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    extensions[keyword] = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
    start = end;
  }
  return extensions;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool names_local_machine(std::string_view host) {
  return host == kLoopbackName || host == "127.0.0.1" || host == "::1";
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string join_host_port(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The network or TLS layer's own text, starting in lower case as it sits inside our messages
// ("connect: connection refused").
std::string layer_text(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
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

// The event loop of the calling thread, kept from one conversation to the next: a loop of its
// own per conversation would cost an epoll instance, a timer and an event descriptor per mail.
// A conversation leaves it without pending operations, except when an exception cut one short;
// then the loop is dropped with whatever it still holds and the next call makes a fresh one.
std::optional<asio::io_context>& thread_loop() {
  thread_local std::optional<asio::io_context> loop;
  if (!loop) loop.emplace(1);  // only this thread ever runs it
  return loop;
}

// One SMTP conversation over one connection. Every network wait runs the thread's event loop
// until the operation completes or its deadline passes; on the deadline the socket is closed,
// which ends the operation.
class Session {
 public:
  explicit Session(const Config& config) : config_(config), io_(*thread_loop()), socket_(io_) {}

  Trouble exchange(const std::string& from, const std::vector<std::string>& recipients, const std::string& message) {
    if (auto trouble = open()) {
      // Refusals up to here concern the relay or our own settings, never this message: a
      // wrong password must not make every message count as undeliverable.
      trouble->permanent = false;
      return trouble;
    }
    if (auto trouble = deliver(from, recipients, message)) return trouble;
    // The relay has taken the message: how it answers QUIT cannot unsend it.
    quit();
    return {};
  }

 private:
  struct Completion {
    error_code ec;
    size_t bytes = 0;
  };

  // Starts an operation through `start(handler)` and waits for it until `deadline`. Nothing
  // when the deadline passed first; the connection is closed then.
  template <class Start>
  std::optional<Completion> run(Clock::time_point deadline, Start start) {
    std::optional<Completion> completion;
    start([&completion](error_code ec, size_t bytes = 0) { completion = Completion{ec, bytes}; });
    io_.restart();
    io_.run_until(deadline);
    if (completion) return completion;
    close();
    io_.restart();
    io_.run();  // lets the aborted operation finish before `completion` goes out of scope
    return std::nullopt;
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  template <class Operation>
  void on_stream(Operation operation) {
    if (tls_) {
      operation(*tls_);
    } else {
      operation(socket_);
    }
  }

  Clock::time_point reply_deadline() const { return Clock::now() + config_.reply_timeout; }

  // Connects, greets and, where the rules allow, secures and authenticates the connection.
  Trouble open() {
    if (auto trouble = connect()) return trouble;
    if (config_.implicit_tls.value_or(config_.port == 465)) {
      if (auto trouble = start_tls(reply_deadline())) return trouble;
    }
    Reply greeting;
    if (auto trouble = read_reply(greeting, "the greeting", reply_deadline())) return trouble;
    if (greeting.code != 220) return reply_failure(greeting);
    if (auto trouble = hello()) return trouble;
    if (!tls_ && announced("STARTTLS")) {
      if (auto trouble = command("STARTTLS", "STARTTLS", 220)) return trouble;
      if (auto trouble = start_tls(reply_deadline())) return trouble;
      if (auto trouble = ehlo()) return trouble;
    }
    if (!config_.username.empty() && extensions_) {
      if (!announced("AUTH")) return Failure{"smtp: server doesn't support AUTH"};
      if (auto trouble = authenticate()) return trouble;
    }
    return {};
  }

  bool announced(const std::string& extension) const { return extensions_ && extensions_->count(extension) > 0; }

  Trouble connect() {
    const auto deadline = Clock::now() + config_.connect_timeout;
    const std::string address = join_host_port(config_.host, config_.port);
    const auto timed_out = Failure{fmt::format("smtp: timed out connecting to {}", address)};
    // The system's lookup cannot be cut short, so it runs on this thread rather than on a
    // resolver thread of its own; an address literal needs no lookup and returns at once. A
    // lookup that outlasts the deadline counts as a time-out, whatever it found.
    tcp::resolver resolver(io_);
    error_code ec;
    const auto endpoints =
        resolver.resolve(config_.host, std::to_string(config_.port), tcp::resolver::numeric_service, ec);
    if (Clock::now() >= deadline) return timed_out;
    if (ec) return Failure{fmt::format("dial tcp: lookup {}: {}", config_.host, layer_text(ec))};
    // Like any client we try each address in turn, and report the first refusal.
    std::optional<Failure> first_refusal;
    for (const auto& entry : endpoints) {
      const tcp::endpoint endpoint = entry.endpoint();
      auto connected = run(deadline, [&](auto handler) { socket_.async_connect(endpoint, handler); });
      if (!connected) return timed_out;
      if (!connected->ec) return {};
      if (!first_refusal) {
        const std::string peer = join_host_port(endpoint.address().to_string(), endpoint.port());
        first_refusal = Failure{fmt::format("dial tcp {}: connect: {}", peer, layer_text(connected->ec))};
      }
      error_code ignored;
      socket_.close(ignored);
    }
    if (first_refusal) return first_refusal;
    return Failure{fmt::format("dial tcp: lookup {}: no address", config_.host)};
  }

  Trouble start_tls(Clock::time_point deadline) {
    tls_context_.emplace(ssl::context::tls_client);
    error_code ec;
    tls_context_->set_default_verify_paths(ec);  // none found: the extra CA file may still do
    if (!config_.extra_ca_file.empty()) {
      tls_context_->load_verify_file(config_.extra_ca_file, ec);
      if (ec) {
        return Failure{fmt::format("tls: cannot load the CA file {}: {}", config_.extra_ca_file, layer_text(ec))};
      }
    }
    tls_context_->set_verify_mode(ssl::verify_peer);
    tls_.emplace(socket_, *tls_context_);
    if (auto trouble = name_the_server(tls_->native_handle())) return trouble;

    // Whatever the relay sent ahead of the handshake came unprotected: it must not be read as
    // if it had come under TLS.
    buffer_.clear();
    auto shaken = run(deadline, [&](auto handler) { tls_->async_handshake(ssl::stream_base::client, handler); });
    if (!shaken) return Failure{"smtp: timed out during the TLS handshake"};
    if (shaken->ec) {
      const long verdict = SSL_get_verify_result(tls_->native_handle());
      if (verdict != X509_V_OK) {
        return Failure{fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verdict))};
      }
      return Failure{fmt::format("tls: handshake failed: {}", layer_text(shaken->ec))};
    }
    return {};
  }

  // The certificate must name the relay's host; a host name also goes out as SNI, an address
  // does not.
  Trouble name_the_server(SSL* handle) {
    const std::string& host = config_.host;
    bool named = false;
    if (is_ip_literal(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1;
    }
    if (!named) return Failure{fmt::format("tls: cannot use {} as the server name", host)};
    return {};
  }

  // EHLO, or HELO when the relay refuses EHLO; after HELO no extension is known.
  Trouble hello() {
    Reply reply;
    if (auto trouble = command(fmt::format("EHLO {}", kLoopbackName), "EHLO", 0, &reply)) {
      return trouble;
    }
    if (reply.code != 250) return command(fmt::format("HELO {}", kLoopbackName), "HELO", 250);
    extensions_ = parse_extensions(reply.text);
    return {};
  }

  Trouble ehlo() {
    Reply reply;
    if (auto trouble = command(fmt::format("EHLO {}", kLoopbackName), "EHLO", 250, &reply)) {
      return trouble;
    }
    extensions_ = parse_extensions(reply.text);
    return {};
  }

  Trouble authenticate() {
    if (!tls_ && !names_local_machine(config_.host)) {
      quit();
      return Failure{"unencrypted connection"};
    }
    std::string credentials;
    credentials += '\0';
    credentials += config_.username;
    credentials += '\0';
    credentials += config_.password;
    Reply reply;
    if (auto trouble = command("AUTH PLAIN " + base64(credentials), "AUTH", 0, &reply)) {
      return trouble;
    }
    if (reply.code == 235) return {};

    Failure failure = reply.code == 334 ? Failure{"smtp: unexpected server challenge"} : reply_failure(reply);
    // Cancel whatever the relay still thinks is going on, then leave properly.
    (void)command("*", "*", 0);
    quit();
    return failure;
  }

  Trouble deliver(const std::string& from, const std::vector<std::string>& recipients, const std::string& message) {
    std::string mail = fmt::format("MAIL FROM:<{}>", from);
    if (announced("8BITMIME")) mail += " BODY=8BITMIME";
    if (announced("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto trouble = command(mail, "MAIL FROM", 250)) return trouble;
    for (const std::string& recipient : recipients) {
      const std::string rcpt = fmt::format("RCPT TO:<{}>", recipient);
      if (auto trouble = command(rcpt, "RCPT TO", 25)) return trouble;
    }
    if (auto trouble = command("DATA", "DATA", 354)) return trouble;

    const auto deadline = Clock::now() + config_.data_end_timeout;
    if (auto trouble = write(data_payload(message), "the message", deadline)) return trouble;
    Reply reply;
    if (auto trouble = read_reply(reply, "the reply to the end of DATA", deadline)) return trouble;
    if (reply.code != 250) return reply_failure(reply);
    return {};
  }

  // A polite goodbye whose outcome changes nothing.
  void quit() { (void)command("QUIT", "QUIT", 0); }

  // Sends one command line and reads its reply, which must match `expected` (see code_matches).
  // `name` stands for the command in error texts, so that no credential ends up in one.
  Trouble command(std::string_view line, std::string_view name, int expected, Reply* reply_out = nullptr) {
    const auto deadline = reply_deadline();
    if (auto trouble = write(fmt::format("{}\r\n", line), name, deadline)) return trouble;
    Reply reply;
    const std::string awaited = fmt::format("the reply to {}", name);
    if (auto trouble = read_reply(reply, awaited, deadline)) return trouble;
    if (!code_matches(reply.code, expected)) return reply_failure(reply);
    if (reply_out) *reply_out = std::move(reply);
    return {};
  }

  Trouble write(std::string_view bytes, std::string_view what, Clock::time_point deadline) {
    auto written = run(deadline, [&](auto handler) {
      on_stream([&](auto& stream) { asio::async_write(stream, asio::buffer(bytes), handler); });
    });
    if (!written) return Failure{fmt::format("smtp: timed out sending {}", what)};
    if (written->ec) {
      return Failure{fmt::format("smtp: sending {}: {}", what, layer_text(written->ec))};
    }
    return {};
  }

  // Reads one reply of one or more lines. A continuation line that is no reply line, or has
  // another code, is kept whole in the text.
  Trouble read_reply(Reply& reply, std::string_view awaited, Clock::time_point deadline) {
    size_t total = 0;
    std::string line;
    if (auto trouble = read_line(line, awaited, deadline, total)) return trouble;
    const auto first = parse_reply_line(line);
    if (!first) {
      return Failure{fmt::format("smtp: not an SMTP reply, waiting for {}: {:.200}", awaited, line)};
    }
    reply.code = first->code;
    reply.text = first->text;
    bool more = first->continues;
    while (more) {
      if (auto trouble = read_line(line, awaited, deadline, total)) return trouble;
      const auto next = parse_reply_line(line);
      reply.text += '\n';
      if (next && next->code == reply.code) {
        reply.text += next->text;
        more = next->continues;
      } else {
        reply.text += line;
      }
    }
    return {};
  }

  // Reads one line, without its line end, counting its bytes into `total`. A line that is
  // already in the buffer (the lines of a reply mostly come in one piece) is taken as it is,
  // without a turn of the event loop.
  Trouble read_line(std::string& line, std::string_view awaited, Clock::time_point deadline, size_t& total) {
    const size_t line_end = buffer_.find('\n');
    size_t length = line_end == std::string::npos ? 0 : line_end + 1;
    error_code ec;
    if (length == 0) {
      auto read = run(deadline, [&](auto handler) {
        on_stream([&](auto& stream) {
          auto buffer = asio::dynamic_buffer(buffer_, kMaxReplyBytes);
          asio::async_read_until(stream, buffer, '\n', handler);
        });
      });
      if (!read) return Failure{fmt::format("smtp: timed out waiting for {}", awaited)};
      ec = read->ec;
      length = read->bytes;
    }
    total += length;
    if (ec == asio::error::not_found || total > kMaxReplyBytes) {
      return Failure{fmt::format("smtp: {} is longer than {} bytes", awaited, kMaxReplyBytes)};
    }
    if (ec) return Failure{fmt::format("smtp: reading {}: {}", awaited, layer_text(ec))};
    line.assign(buffer_, 0, length);
    buffer_.erase(0, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return {};
  }

  const Config& config_;
  asio::io_context& io_;
  tcp::socket socket_;
  std::optional<ssl::context> tls_context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;                  // set once TLS has been started
  std::string buffer_;                                            // read from the relay, not yet taken
  std::optional<std::map<std::string, std::string>> extensions_;  // none known after HELO
};

}  // namespace

Outcome send_mail(const Config& config, const std::string& from, const std::vector<std::string>& recipients,
                  const std::string& message) {
  if (has_line_break(from) || std::any_of(recipients.begin(), recipients.end(), has_line_break)) {
    return Outcome{false, true, "smtp: A line must not contain CR or LF"};
  }
  try {
    Session session(config);
    if (auto failure = session.exchange(from, recipients, message)) {
      return Outcome{false, failure->permanent, failure->text};
    }
    return Outcome{true, false, ""};
  } catch (const std::exception& error) {  // out of memory, or OpenSSL unable to set up at all
    thread_loop().reset();
    return Outcome{false, false, fmt::format("smtp: {}", error.what())};
  }
}

}  // namespace platform::smtp
