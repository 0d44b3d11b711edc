// amqps: the broker's certificate must be trusted and name the host. A TLS listener with a
// throw-away certificate for "localhost" stands in for the broker: it completes the TLS handshake
// and hangs up, so getting past TLS shows as a failure of the AMQP handshake that follows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/amqp/connection.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

// Accepts TLS connections, completes the handshake and closes; prints its port first.
constexpr const char* kTlsListener = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print("port", listener.getsockname()[1], flush=True)
while True:
    client, _ = listener.accept()
    try:
        context.wrap_socket(client, server_side=True).close()
    except (ssl.SSLError, OSError):
        client.close()
)";

class Amqps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("danaloka-amqps-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
    const auto made = testing_support::run(
        "/usr/bin/openssl",
        {.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost", "-keyout", file("key.pem"), "-out", file("cert.pem")}});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    server_ = std::make_unique<testing_support::Process>(
        "/usr/bin/python3",
        testing_support::ProcessOptions{.args = {"-c", kTlsListener, file("cert.pem"), file("key.pem")}});
    ASSERT_TRUE(server_->wait_for_out("\n", 10s)) << server_->err();
    port_ = static_cast<uint16_t>(std::stoi(server_->out().substr(5)));
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  std::string open_error(const std::string& host) {
    auto url = platform::amqp::parse_url("amqps://u:p@" + host + ":" + std::to_string(port_) + "/");
    EXPECT_TRUE(url.ok());
    auto connection = platform::amqp::Connection::open(*url);
    EXPECT_FALSE(connection.ok());
    return connection.ok() ? "" : connection.error();
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testing_support::Process> server_;
};

TEST_F(Amqps, AnUntrustedCertificateIsRefused) {
  EXPECT_EQ(open_error("localhost"),
            "tls: SSL peer cert verification failed (localhost:" + std::to_string(port_) + ")");
}

TEST_F(Amqps, ATrustedCertificateForAnotherNameIsRefused) {
  ::setenv("SSL_CERT_FILE", file("cert.pem").c_str(), 1);
  EXPECT_EQ(open_error("127.0.0.1"), "tls: SSL hostname verification failed (127.0.0.1:" + std::to_string(port_) + ")");
}

TEST_F(Amqps, ATrustedCertificateForTheHostIsAccepted) {
  ::setenv("SSL_CERT_FILE", file("cert.pem").c_str(), 1);
  const std::string error = open_error("localhost");
  EXPECT_EQ(error.rfind("AMQP handshake: ", 0), 0u) << error;
}

}  // namespace
