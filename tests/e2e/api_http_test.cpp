// The records API over real HTTP against the built binary: the server comes up on HTTP_LISTEN
// beside the worker, with the routes, the CORS filter, the run mode and the bearer token wired.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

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

// Each test has its own empty database, so the first row a table gets has id 1 and replies can be
// compared as exact text. Tests that need a working server call start() first, insert rows by SQL
// where the routes alone cannot, and then send requests, each on its own connection. The last test
// runs the binary directly, because there the process is meant to exit instead of answering.
class ApiOverHttp : public http_test::ApiProcessTest {};

const std::string kTransaksi =
    R"({"Id_konsumen":1,"No_kontrak":"K-1","Otr":1000,"Admin_fee":5,"Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"})";

TEST_F(ApiOverHttp, RecordsRoundTripWithCorsHeaders) {
  start();
  // The consumer is inserted by SQL because POST /konsumen/ only queues a creation and writes no
  // row. It gets id 1, which Id_konsumen in kTransaksi points to and the join below needs.
  database_->must(
      "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) VALUES ('ani@example.com', '1', 'Ani', 'Ani', 'Bandung', 5, "
      "'k', 's', '1990-05-17', now(), now())");

  // Extra headers must end in a line end of their own, since request() puts Content-Length right
  // after them.
  const auto created = request(port_, "POST", "/transaksi/", kTransaksi, "Origin: http://client.test\r\n");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  // The reply is a JSON string, so the quotes belong to the body.
  EXPECT_EQ(created->body, R"("Successfully save data")");
  EXPECT_NE(created->head.find("Access-Control-Allow-Origin: http://client.test\r\n"), std::string::npos);
  EXPECT_NE(created->head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);

  const auto joined = request(port_, "GET", "/transaksi/konsumen/1");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body,
            R"([{"Data_transaksi":{"Id_transaksi":1,"Id_konsumen":1,"No_kontrak":"K-1","Otr":1000,"Admin_fee":5,)"
            R"("Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"},"Data_konsumen":{"Konsumen_id":1,)"
            R"("Email":"ani@example.com","Nik":"1","Full_name":"Ani","Legal_name":"Ani","Place_birth":"Bandung",)"
            R"("Salary":5,"Foto_ktp":"k","Foto_selfie":"s"}}])");

  // The message repeats the id as the path spells it, 01 and not 1.
  const auto updated = request(port_, "PUT", "/transaksi/01", kTransaksi);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->body, R"("Successfully update data with id  =  01")");

  const auto empty = request(port_, "GET", "/transaksidetails/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // With no rows the listing is JSON null, not an empty array. Its four bytes give the
  // Content-Length checked next.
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
  // start() clears APP_RUNMODE before it applies this map, so a value set where the tests run
  // cannot leak into the other tests.
  start({{"APP_RUNMODE", "dev"}});
  database_->must(
      "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) VALUES (1, 'K', 1, 1, 1, 1, 'A', '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z')");
  const auto reply = request(port_, "GET", "/transaksi/1");
  ASSERT_TRUE(reply);
  // Only the two ends are compared: two spaces before the object, four before its fields, and no
  // line end after the closing bracket.
  EXPECT_TRUE(reply->body.starts_with("[\n  {\n    \"Id\": 1,\n    \"Id_konsumen\": 1,\n")) << reply->body;
  EXPECT_TRUE(reply->body.ends_with("\n  }\n]")) << reply->body;
}

TEST_F(ApiOverHttp, BearerTokenGuardsEveryRequestButPreflights) {
  start({{"API_TOKEN", "e2e-token"}});
  const auto refused = request(port_, "GET", "/transaksi/", "", "Origin: http://client.test\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"("Unauthorized")");
  // Even a refusal carries the CORS header; without it a browser would hide the 401 from the page
  // that made the call.
  EXPECT_NE(refused->head.find("Access-Control-Allow-Origin: http://client.test\r\n"), std::string::npos);

  const auto allowed = request(port_, "GET", "/transaksi/", "", "Authorization: Bearer e2e-token\r\n");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "null");

  // Browsers send preflights without credentials, so asking for a token here would block every
  // cross-origin call that needs one.
  const auto preflight = request(port_, "OPTIONS", "/transaksi/", "", "Access-Control-Request-Method: GET\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);

  // Checked after both a refused and an accepted request, so a token logged on either path would
  // be found.
  const std::string output = process_->out() + process_->err();
  EXPECT_EQ(output.find("e2e-token"), std::string::npos);
}

TEST_F(ApiOverHttp, AnAddressInUseEndsStartUpWithStatus2) {
  // The test holds the port itself. sin_port stays 0, so bind lets the kernel choose a free port,
  // and getsockname then writes the choice back into address.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // start() would pick a free port and wait for an answer, so the options are built by hand, and
  // run() waits for the process to end.
  ProcessOptions options;
  options.working_directory = directory_.string();
  options.env["DATABASE_SOURCE"] = database_->source();
  options.env["HTTP_LISTEN"] = listen;
  const auto finished = testing_support::run(testing_support::danaloka_binary(), options, 60s);
  ::close(blocker);
  EXPECT_EQ(finished.exit_status, 2);
  // The message must name the address, so that the setting at fault can be told from the error
  // output.
  EXPECT_NE(finished.err.find("listen " + listen + ": "), std::string::npos) << finished.err;
}

}  // namespace
