// A relay for tests: it listens on a loopback address with an ephemeral port, takes one
// connection, answers each command with a canned reply from its script and records every byte it
// received (the plain text inside TLS), so that a test can check the exact conversation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace smtp_testing {

struct Script {
  std::string address = "127.0.0.1";
  // Replies by command verb ("EHLO", "HELO", "STARTTLS", "AUTH", "*", "MAIL", "RCPT", "DATA",
  // "QUIT"), "greeting" for the first words and "." for the reply to the end of the data. A verb
  // without an entry gets a plain success. An empty reply sends nothing: the relay falls silent.
  std::map<std::string, std::string> replies;
  // A pause before every reply, the greeting included: a slow relay.
  std::chrono::milliseconds reply_delay{0};
  // The relay's certificate chain and key, for STARTTLS and implicit TLS.
  std::string certificate_file;
  std::string key_file;
  bool implicit_tls = false;
};

class ScriptedRelay {
 public:
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  uint16_t port() const { return port_; }

  // Waits (a few seconds at most) for the client to end the conversation, then stops the relay.
  // All bytes received; where TLS began in them (std::string::npos: never); the server name the
  // client asked for in the TLS handshake.
  const std::string& received();
  size_t tls_from();
  const std::string& server_name();

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<std::string> reply(const std::string& key);  // the reply sent
  boost::asio::awaitable<std::string> read_until(const std::string& end, bool from_line_start);
  boost::asio::awaitable<void> start_tls();
  void stop();

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string pending_;  // read and not yet taken
  std::string received_;
  size_t tls_from_ = std::string::npos;
  std::string server_name_;
  uint16_t port_ = 0;
  std::promise<void> finished_;
  std::future<void> finished_future_;
  std::thread thread_;
  bool stopped_ = false;
};

// Throw-away certificates made with the openssl tool in a temporary directory: a CA, and
// relay certificates signed by it for a set of names.
struct Certificates {
  std::string directory;
  std::string ca_file;
  std::string localhost_chain, localhost_key;  // DNS:localhost, IP:127.0.0.1, IP:127.0.0.2
  std::string other_chain, other_key;          // DNS:other.test only
};

// Made once per test process; fails the calling test when openssl fails.
const Certificates& certificates();

}  // namespace smtp_testing
