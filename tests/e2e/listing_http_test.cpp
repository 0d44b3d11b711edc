// Large listings over real HTTP against the built binary: chunked framing, memory that does not
// grow with the rows, and a failure in the middle of a reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "e2e/api_process.hpp"
#include "orm/scratch_database.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/servers.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::ScratchDatabase;

struct Reply {
  std::string head;
  std::string raw_body;  // as sent: chunk sizes included
  std::string body;      // the chunks joined
  bool last_chunk = false;
};

// Decodes a chunked body; stops at the last chunk or where the text ends.
void dechunk(Reply& reply) {
  size_t at = 0;
  const std::string& raw = reply.raw_body;
  while (true) {
    const size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return;
    const size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      reply.last_chunk = raw.compare(line_end, 4, "\r\n\r\n") == 0;
      return;
    }
    if (line_end + 2 + size > raw.size()) return;
    reply.body.append(raw, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// One GET on a connection of its own, read to the end; `midway` starts on a thread of its own
// once `pause_after` bytes came, while the reply is still being written, and the reading goes on
// beside it.
std::optional<Reply> get(uint16_t port, const std::string& target, size_t pause_after = 0,
                         const std::function<void()>& midway = nullptr) {
  const int fd = testing_support::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string text = "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string received;
  std::vector<char> buffer(1 << 16);
  std::thread beside;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    received.append(buffer.data(), static_cast<size_t>(got));
    if (midway && !beside.joinable() && received.size() >= pause_after) beside = std::thread(midway);
  }
  ::close(fd);
  if (beside.joinable()) beside.join();
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply reply;
  reply.head = received.substr(0, end + 2);
  reply.raw_body = received.substr(end + 4);
  if (reply.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    dechunk(reply);
  } else {
    reply.body = reply.raw_body;
  }
  return reply;
}

class ListingOverHttp : public http_test::ApiProcessTest {
 protected:
  // Consumers, transactions and `details` instalments, made in SQL.
  void fill(int details) {
    const std::string rows = std::to_string(details);
    database_->must(
        "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
        "date_birth, created_date, updated_date) SELECT 'k' || i || '@example.com', 'nik' || i, 'Name ' || i, "
        "'Legal ' || i, 'Bandung', 5000 + i, 'ktp.jpg', 'selfie.jpg', date '1980-01-01' + i::int, now(), now() "
        "FROM generate_series(1, 2000) i");
    database_->must(
        "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
        "created_date, updated_date) SELECT 1 + i % 2000, 'K-' || i, 1000, 50, 12, 7, 'Motor', now(), now() "
        "FROM generate_series(1, 20000) i");
    database_->must(
        "INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
        "SELECT 1 + i % 20000, 1 + i / 20000, 100, now(), now() FROM generate_series(0, " +
        rows + " - 1) i");
  }
};

TEST_F(ListingOverHttp, TwoHundredThousandInstalmentsStreamInBoundedMemory) {
  start();
  fill(200000);
  const auto reply = get(port_, "/transaksidetails/");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 "));
  EXPECT_NE(reply->head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(reply->head.find("\r\nContent-Length:"), std::string::npos) << reply->head;
  EXPECT_TRUE(reply->last_chunk);

  const auto listing = platform::json::read<structs::GetTransaksiDetails>(reply->body);
  ASSERT_TRUE(listing.Transaksis && listing.Transaksi_details);
  std::vector<std::string> transaksis;
  for (const auto& row : *listing.Transaksis) transaksis.push_back(std::to_string(row.Data_transaksi.Id_transaksi));
  std::vector<std::string> details;
  for (const auto& row : *listing.Transaksi_details) {
    details.push_back(std::to_string(row.Id) + "|" + std::to_string(row.Transaksi_detail.Id_Transaksi) + "|" +
                      std::to_string(row.Transaksi_detail.Bulan));
  }
  EXPECT_EQ(transaksis, database_->must("SELECT transaksis.id FROM konsumens JOIN transaksis ON "
                                        "transaksis.id_konsumen = konsumens.id ORDER BY transaksis.id"));
  EXPECT_EQ(details.size(), 200000u);
  EXPECT_EQ(details, database_->must("SELECT d.id || '|' || d.id__transaksi || '|' || d.bulan FROM transaksi_details d "
                                     "JOIN transaksis ON transaksis.id = d.id__transaksi ORDER BY d.id"));
  const long peak = http_test::status_kib(process_->pid(), "VmHWM");
  EXPECT_GT(peak, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer most of the process's memory is the sanitizer's own (shadow memory, the
  // quarantine of freed blocks, red zones: 545 MiB here under AddressSanitizer, 134 MiB without
  // its quarantine), so the bound says nothing about the listing; the plain suite checks it.
#else
  EXPECT_LT(peak, 64 * 1024) << "peak RSS in KiB";
#endif
}

// Kills the database connections of the service while one of its statements waits in the
// database: a test connection locks `table`, waits until a backend of the database waits for that
// lock, terminates the other backends of the tests' role in the database (the service's pool), and
// lets the lock go. Returns the number of backends terminated.
int kill_the_pool_midstatement(const ScratchDatabase& database, const std::string& table) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(database.source().c_str()), &PQfinish);
  if (PQstatus(locker.get()) != CONNECTION_OK) return 0;
  auto exec = [&](const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(locker.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    return status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 ? std::string(PQgetvalue(result.get(), 0, 0))
                                                                    : std::string();
  };
  exec("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  // Only the sessions of the tests' role: pg_terminate_backend refuses an autovacuum worker, and
  // the refusal would fail the whole statement.
  const std::string others =
      "FROM pg_stat_activity WHERE datname = current_database() AND usename = current_user AND pid <> pg_backend_pid()";
  for (int attempt = 0; attempt < 400 && exec("SELECT count(*) " + others + " AND wait_event_type = 'Lock'") == "0";
       ++attempt) {
    std::this_thread::sleep_for(25ms);
  }
  const std::string killed = exec("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) " + others);
  exec("ROLLBACK");
  return killed.empty() ? 0 : std::stoi(killed);
}

TEST_F(ListingOverHttp, ALostDatabaseConnectionMidwayEndsTheReplyWithoutTheLastChunk) {
  start();
  fill(60000);
  int killed = 0;
  const auto reply = get(port_, "/transaksidetails/", 64 * 1024,
                         [&] { killed = kill_the_pool_midstatement(*database_, "transaksis"); });
  EXPECT_GE(killed, 1);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 "));
  EXPECT_FALSE(reply->last_chunk);
  EXPECT_FALSE(reply->body.ends_with("]}"));

  const auto next = get(port_, "/transaksidetails/?limit=2");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->head.starts_with("HTTP/1.1 200 ")) << next->head;
  EXPECT_NE(next->head.find("Link: </transaksidetails/?limit=2&after=2>; rel=\"next\""), std::string::npos);
  const auto listed = platform::json::read<structs::GetTransaksiDetails>(next->body);
  ASSERT_TRUE(listed.Transaksis);
  EXPECT_EQ(listed.Transaksis->size(), 2u);
  for (int attempt = 0;
       attempt < 100 && (process_->out() + process_->err()).find("GetAllTransaksiDetails: ") == std::string::npos;
       ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE((process_->out() + process_->err()).find("GetAllTransaksiDetails: "), std::string::npos)
      << process_->out() << process_->err();
}

}  // namespace
