/*
 * Plays the server side of one SMTP conversation on a thread of its own and makes the certificates
 * that its TLS needs. The constructor listens and spawns serve(), which alternates between
 * read_until and reply and switches both to TLS through start_tls. The conversation's state
 * belongs to the relay's thread until stop() has joined it, which is why the accessors go through
 * received() first. certificates() builds a small CA with the openssl tool and keeps its files
 * until the process ends.
 */
#include "smtp/scripted_relay.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace smtp_testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// MAIL and RCPT are absent because reply() answers an unlisted key with a plain 250.
const std::map<std::string, std::string>& default_replies() {
  static const std::map<std::string, std::string> replies = {
      {"greeting", "220 relay.test ESMTP ready\r\n"},
      {"EHLO", "250 relay.test\r\n"},
      {"HELO", "250 relay.test\r\n"},
      {"STARTTLS", "220 2.0.0 ready to start TLS\r\n"},
      {"AUTH", "235 2.7.0 accepted\r\n"},
      {"*", "501 5.0.0 cancelled\r\n"},
      {"DATA", "354 end data with <CR><LF>.<CR><LF>\r\n"},
      {".", "250 2.0.0 queued\r\n"},
      {"QUIT", "221 2.0.0 bye\r\n"},
  };
  return replies;
}

// "MAIL FROM:<a>" -> "MAIL", "ehlo x" -> "EHLO".
std::string verb_of(const std::string& line) {
  std::string verb = line.substr(0, line.find_first_of(" :\r\n"));
  std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
  return verb;
}

}  // namespace

// The socket listens before the thread starts and port 0 lets the kernel choose, so port() is
// valid and a client can connect as soon as the constructor returns.
ScriptedRelay::ScriptedRelay(Script script) : script_(std::move(script)), acceptor_(io_), socket_(io_) {
  const tcp::endpoint endpoint(asio::ip::make_address(script_.address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  finished_future_ = finished_.get_future();
  // Runs when serve() returns after QUIT and also when it throws, for example because the client
  // closed the connection; both count as the end of the conversation.
  asio::co_spawn(io_, serve(), [this](std::exception_ptr) { finished_.set_value(); });
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedRelay::~ScriptedRelay() { stop(); }

// Called by received() and again by the destructor, so a second call must do nothing.
void ScriptedRelay::stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  thread_.join();
  // Closing ends the operations still pending, so that the conversation unwinds here and not
  // while the members it uses are being destroyed.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  socket_.close(ignored);
  // A stopped context returns from run() at once; after restart() it delivers the aborted
  // operations to the coroutine on this thread.
  io_.restart();
  io_.run();
}

// Reads the bytes only after the relay's thread is joined. When the five seconds run out, the
// conversation is cut off and what was taken so far is returned.
const std::string& ScriptedRelay::received() {
  finished_future_.wait_for(std::chrono::seconds(5));
  stop();
  return received_;
}

size_t ScriptedRelay::tls_from() {
  received();
  return tls_from_;
}

const std::string& ScriptedRelay::server_name() {
  received();
  return server_name_;
}

asio::awaitable<void> ScriptedRelay::serve() {
  socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
  if (script_.implicit_tls) co_await start_tls();
  co_await reply("greeting");
  for (;;) {
    const std::string verb = verb_of(co_await read_until("\n", false));
    const std::string answer = co_await reply(verb);
    // Any other answer to DATA leaves the relay reading commands, since no message follows.
    if (verb == "DATA" && answer.starts_with("354")) {
      co_await read_until("\r\n.\r\n", true);
      co_await reply(".");
    }
    // The 220 has been written in plain text by now; the handshake is the next thing on the wire.
    if (verb == "STARTTLS" && answer.starts_with("220")) co_await start_tls();
    // The socket stays open until stop(), so a client whose QUIT got no reply sees silence and not
    // a closed connection.
    if (verb == "QUIT") co_return;
  }
}

// The script's own entry wins over the usual one. An empty answer is returned as it is, so serve()
// starts neither a message nor TLS on it.
asio::awaitable<std::string> ScriptedRelay::reply(const std::string& key) {
  std::string answer = "250 2.0.0 ok\r\n";
  if (const auto own = script_.replies.find(key); own != script_.replies.end()) {
    answer = own->second;
  } else if (const auto usual = default_replies().find(key); usual != default_replies().end()) {
    answer = usual->second;
  }
  if (!answer.empty()) {
    if (script_.reply_delay.count() > 0) {
      asio::steady_timer pause(io_, script_.reply_delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(answer), asio::use_awaitable);
    } else {
      co_await asio::async_write(socket_, asio::buffer(answer), asio::use_awaitable);
    }
  }
  co_return answer;
}

// Reads up to and including `end`; with `from_line_start` the data may also open with `end`
// minus its leading line break (an empty message).
asio::awaitable<std::string> ScriptedRelay::read_until(const std::string& end, bool from_line_start) {
  for (;;) {
    size_t taken = std::string::npos;
    // "\r\n.\r\n" becomes ".\r\n": the line break before an empty message was already taken with
    // the DATA command.
    const std::string opening = from_line_start ? end.substr(2) : end;
    if (from_line_start && pending_.starts_with(opening)) {
      taken = opening.size();
    } else if (const size_t at = pending_.find(end); at != std::string::npos) {
      taken = at + end.size();
    }
    if (taken != std::string::npos) {
      std::string piece = pending_.substr(0, taken);
      pending_.erase(0, taken);
      // Only taken pieces are recorded; bytes left in pending_ do not show up in received().
      received_ += piece;
      co_return piece;
    }
    char chunk[4096];
    const size_t n = tls_ ? co_await tls_->async_read_some(asio::buffer(chunk), asio::use_awaitable)
                          : co_await socket_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    pending_.append(chunk, n);
  }
}

asio::awaitable<void> ScriptedRelay::start_tls() {
  tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls_context_->use_certificate_chain_file(script_.certificate_file);
  tls_context_->use_private_key_file(script_.key_file, ssl::context::pem);
  tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls_context_);
  // Taken before the handshake, so the offset is set even when the client rejects the certificate.
  tls_from_ = received_.size();
  co_await tls_->async_handshake(ssl::stream_base::server, asio::use_awaitable);
  const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
  server_name_ = name ? name : "";
}

namespace {

bool openssl(const std::vector<std::string>& args) {
  const auto finished = testing_support::run("/usr/bin/openssl", {.args = args});
  if (finished.exit_status != 0) ADD_FAILURE() << "openssl failed: " << finished.err;
  return finished.exit_status == 0;
}

// A key and a certificate for `names` (subjectAltName entries) signed by the CA in `directory`.
bool make_relay_certificate(const std::string& directory, const std::string& stem, const std::string& names,
                            const std::string& serial) {
  const std::string base = directory + "/" + stem;
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base + ".ext") << "subjectAltName=" << names
                               << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  base + ".key", "-out", base + ".csr", "-subj", "/CN=" + stem}) &&
         openssl({"x509", "-req", "-in", base + ".csr", "-CA", directory + "/ca.pem", "-CAkey", directory + "/ca.key",
                  "-set_serial", serial, "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

struct CertificateStore : Certificates {
  ~CertificateStore() {
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
};

}  // namespace

const Certificates& certificates() {
  static CertificateStore store;
  if (!store.ca_file.empty()) return store;
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "smtp-tests-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return store;
  }
  store.directory = pattern;
  const std::string& dir = store.directory;
  // The CA comes first because both relay certificates are signed with it; the first failure skips
  // the rest.
  const bool made =
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=danaloka test CA"}) &&
      make_relay_certificate(dir, "localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2", "2") &&
      make_relay_certificate(dir, "other.test", "DNS:other.test", "3");
  if (!made) return store;
  // Set only once everything exists: a non-empty ca_file tells callers that the other paths are
  // usable too.
  store.ca_file = dir + "/ca.pem";
  store.localhost_chain = dir + "/localhost.pem";
  store.localhost_key = dir + "/localhost.key";
  store.other_chain = dir + "/other.test.pem";
  store.other_key = dir + "/other.test.key";
  return store;
}

}  // namespace smtp_testing
