// The records API over real HTTP against the built binary: the server comes up on HTTP_LISTEN
// beside the worker, with the routes, the CORS filter, the run mode, the bearer tokens (lists, a
// file, read-only ones) and the access log wired, and without reading bodies it will refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/api_process.hpp"
#include "e2e/http_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::ScratchDatabase;

using http_test::Reply;
using http_test::request;

// Runs the built server as a process of its own and checks it from outside. A test calls start
// with the environment settings it needs, then sends requests to port_ and compares status, body
// and the raw text of the head; each reply is asserted to exist before it is read. Some tests also
// look at the process itself, at its output or its memory. The last one runs the binary to its end
// instead of calling start, because there the start-up has to fail.
class ApiOverHttp : public http_test::ApiProcessTest {};

// Id_konsumen 1 is the row that the round-trip test inserts, so the joined reply finds its
// consumer. The token test sends the same body with writes that are refused.
const std::string kTransaksi =
    R"({"Id_konsumen":1,"No_kontrak":"K-1","Otr":1000,"Admin_fee":5,"Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"})";

TEST_F(ApiOverHttp, RecordsRoundTripWithCorsHeaders) {
  start();
  // The insert names no id; the requests and the expected reply below count on this first row
  // getting id 1.
  database_->must(
      "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) VALUES ('ani@example.com', '1', 'Ani', 'Ani', 'Bandung', 5, "
      "'k', 's', '1990-05-17', now(), now())");

  const auto created = request(port_, "POST", "/transaksi/", kTransaksi, "Origin: http://client.test\r\n");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(created->body, R"("Successfully save data")");
  EXPECT_NE(created->head.find("Access-Control-Allow-Origin: http://client.test\r\n"), std::string::npos);
  EXPECT_NE(created->head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);

  const auto joined = request(port_, "GET", "/transaksi/konsumen/1");
  ASSERT_TRUE(joined);
  // Compared as exact text, so the order of the keys and the missing blanks count as much as the
  // values. The birth date and the two timestamps inserted above are not part of the reply.
  EXPECT_EQ(joined->body,
            R"([{"Data_transaksi":{"Id_transaksi":1,"Id_konsumen":1,"No_kontrak":"K-1","Otr":1000,"Admin_fee":5,)"
            R"("Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"},"Data_konsumen":{"Konsumen_id":1,)"
            R"("Email":"ani@example.com","Nik":"1","Full_name":"Ani","Legal_name":"Ani","Place_birth":"Bandung",)"
            R"("Salary":5,"Foto_ktp":"k","Foto_selfie":"s"}}])");

  const auto updated = request(port_, "PUT", "/transaksi/01", kTransaksi);
  ASSERT_TRUE(updated);
  // The message repeats the id as the path spells it, "01", not as the number 1.
  EXPECT_EQ(updated->body, R"("Successfully update data with id  =  01")");

  const auto empty = request(port_, "GET", "/transaksidetails/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // A table without rows is answered with null, not with an empty list; the length of 4 below is
  // that word.
  EXPECT_EQ(empty->body, "null");
  EXPECT_NE(empty->head.find("Content-Length: 4\r\n"), std::string::npos);

  const auto preflight = request(port_, "OPTIONS", "/transaksi/", "",
                                 "Origin: http://client.test\r\nAccess-Control-Request-Method: PUT\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");
  EXPECT_NE(preflight->head.find("Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"), std::string::npos);

  const auto missing = request(port_, "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(ApiOverHttp, RunModeOtherThanProdIndentsReplies) {
  start({{"APP_RUNMODE", "dev"}});
  database_->must(
      "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) VALUES (1, 'K', 1, 1, 1, 1, 'A', '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z')");
  const auto reply = request(port_, "GET", "/transaksi/1");
  ASSERT_TRUE(reply);
  // Only the start and the end are compared, which is enough to show the two-blank indent at both
  // levels.
  EXPECT_TRUE(reply->body.starts_with("[\n  {\n    \"Id\": 1,\n    \"Id_konsumen\": 1,\n")) << reply->body;
  EXPECT_TRUE(reply->body.ends_with("\n  }\n]")) << reply->body;
}

TEST_F(ApiOverHttp, BearerTokenGuardsEveryRequestButPreflights) {
  start({{"API_TOKEN", "e2e-token"}});
  // The Origin header is sent to show that a refusal carries the CORS header too. Without it a
  // browser would hide the 401 from the script that made the request.
  const auto refused = request(port_, "GET", "/transaksi/", "", "Origin: http://client.test\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"("Unauthorized")");
  EXPECT_NE(refused->head.find("Access-Control-Allow-Origin: http://client.test\r\n"), std::string::npos);

  const auto allowed = request(port_, "GET", "/transaksi/", "", "Authorization: Bearer e2e-token\r\n");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "null");

  // Browsers send a preflight without credentials, so asking for the token here would block every
  // cross-origin call that needs one.
  const auto preflight = request(port_, "OPTIONS", "/transaksi/", "", "Access-Control-Request-Method: GET\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);

  // Read after one refused and one accepted request, so neither path may write the token.
  const std::string output = process_->out() + process_->err();
  EXPECT_EQ(output.find("e2e-token"), std::string::npos);
}

TEST_F(ApiOverHttp, TokensFromAFileReadOnlyTokensAndTheAccessLog) {
  const std::filesystem::path token_file = directory_ / "tokens";
  // The file holds one token per line. The stream is a temporary that closes at the end of this
  // statement, so the tokens are on file before the server starts.
  std::ofstream(token_file) << "old-s3cret\nnew-s3cret\n";
  start({{"API_TOKEN_FILE", token_file.string()}, {"API_READ_TOKENS", "read-s3cret"}, {"ACCESS_LOG", "on"}});
  const auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  // The path has 11 + 3000 = 3011 bytes. The access line keeps 2048 of them, which are
  // "/transaksi/" and 2037 times "a", and reports the other 963 as a count.
  const std::string long_path = "/transaksi/" + std::string(3000, 'a');
  // The log names a caller by the kind of token and its place in the list, not by the token: api:2
  // is the second line of the file, read:1 the first read-only token, and "-" a request without
  // one. A read-only token gets 403 on a write, whereas a missing token gets 401.
  const struct {
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::string line;  // the access line from the caller on, as a pattern
  } cases[] = {
      {"GET", "/transaksi/", bearer("old-s3cret"), 200, "api:1 GET /transaksi/ 200"},
      {"GET", "/transaksi/?limit=2", bearer("new-s3cret"), 200, R"(api:2 GET /transaksi/\?limit=2 200)"},
      {"GET", "/transaksi/7", bearer("read-s3cret"), 200, "read:1 GET /transaksi/7 200"},
      {"POST", "/transaksi/", bearer("read-s3cret"), 403, "read:1 POST /transaksi/ 403"},
      {"PUT", "/transaksi/7", "", 401, "- PUT /transaksi/7 401"},
      {"GET", "/transaksi/\xff", bearer("new-s3cret"), 200, "api:2 GET /transaksi/\uFFFD 200"},
      {"GET", long_path, bearer("new-s3cret"), 200,
       "api:2 GET /transaksi/a{2037}…\\(" + std::to_string(long_path.size() - 2048) + " more bytes\\) 200"},
  };
  // Each request waits for its reply before the next one goes out, so the access lines can be
  // matched to the cases by index.
  for (const auto& c : cases) {
    const auto reply = request(port_, c.method, c.target, c.method == "GET" ? "" : kTransaksi, c.headers);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
  }
  // A reply in hand does not prove that its line has been written yet. The last case is the only
  // one whose path goes on with an "a", so its text shows that the log is complete.
  ASSERT_TRUE(process_->wait_for_out("/transaksi/a", 10s)) << process_->out();

  std::vector<std::string> lines;
  std::istringstream out(process_->out());
  for (std::string line; std::getline(out, line);) {
    // Access lines are picked out by the client address between two blanks; other output is passed
    // over. The count below then fails if a request left no line or more than one.
    if (line.find(" 127.0.0.1 ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << process_->out();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The time and the two closing numbers differ from run to run, so only their form is checked.
    // regex_match has to cover the whole line, so nothing extra may stand in it.
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z 127\.0\.0\.1 )" + cases[i].line + R"( \d+ \d+)");
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
  }
  const std::string output = process_->out() + process_->err();
  for (const char* token : {"old-s3cret", "new-s3cret", "read-s3cret"}) {
    EXPECT_EQ(output.find(token), std::string::npos) << token << " was written";
  }
}

// Without a token the answer comes after the head alone: no body is read, nor held, and a client
// that asks first is never told to go on.
TEST_F(ApiOverHttp, BodiesWithoutATokenAreNeverRead) {
  start({{"API_TOKEN", "e2e-token"}, {"HTTP_CLIENT_CONNECTIONS", "0"}});  // every client here is 127.0.0.1
  const long rss_before = http_test::status_kib(process_->pid(), "VmRSS");
  constexpr int kClients = 100;
  constexpr std::size_t kBody = 1024 * 1024;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = testing_support::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // The head announces 1 MiB but no body follows yet. Even-numbered clients ask for leave with
    // Expect: 100-continue and odd ones do not, so both kinds are covered.
    const std::string head = "POST /transaksi/ HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(kBody) +
                             (i % 2 == 0 ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  for (const int fd : clients) {
    std::string received;
    char buffer[4096];
    // The head may arrive in pieces, so it is gathered up to its blank line. The 10 s limit on
    // each wait turns a server that waits for the body into a failure instead of a hang.
    while (received.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 10000), 0) << "no answer to the head";
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      received.append(buffer, static_cast<size_t>(got));
    }
    // The 401 has to be the very first answer; a 100 Continue ahead of it would fail here.
    EXPECT_TRUE(received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
  }
  // The bodies come all the same: the server reads them away without keeping them.
  const std::string body(kBody, 'x');
  // The result is not checked, since the server may close a connection while its body is still on
  // the way. MSG_NOSIGNAL keeps such a send from ending the test with SIGPIPE.
  for (const int fd : clients) ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  // Measured while all the clients are still open, because closing them first could free the
  // memory this looks for.
  const long rss_after = http_test::status_kib(process_->pid(), "VmRSS");
  for (const int fd : clients) ::close(fd);
  // A baseline of zero or less would mean that the memory was not read, and the comparison would
  // prove nothing.
  ASSERT_GT(rss_before, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Bodies held would add 100 MiB; the sanitizers' own memory makes the bound meaningless there.
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << "RSS grew in KiB";
#endif
  const auto allowed = request(port_, "GET", "/transaksi/", "", "Authorization: Bearer e2e-token\r\n");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

TEST_F(ApiOverHttp, AnAddressInUseEndsStartUpWithStatus2) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the zeroed address, so the kernel picks a free one and getsockname
  // reads it back below. The blocker keeps listening until the server has ended, so the address
  // stays taken throughout.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  ProcessOptions options;
  options.working_directory = directory_.string();
  // The database is a working one, which leaves the taken address as the reason for the failure.
  options.env["DATABASE_SOURCE"] = database_->source();
  options.env["HTTP_LISTEN"] = listen;
  const auto finished = testing_support::run(testing_support::danaloka_binary(), options, 60s);
  ::close(blocker);
  EXPECT_EQ(finished.exit_status, 2);
  EXPECT_NE(finished.err.find("listen " + listen + ": "), std::string::npos) << finished.err;
}

}  // namespace
