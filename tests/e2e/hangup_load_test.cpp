// Twenty seconds of reads and creations from clients of which many hang up: some halfway through
// their request, some halfway through a long reply, some while their creation waits for the
// broker's confirmation. The service must go on answering the others whole and stop cleanly.
// Under the sanitizer builds this is the load that a data race or a use after free in the
// session, streaming or publishing paths would show under (any report fails the run).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/konsumen_support.hpp"
#include "e2e/service_support.hpp"

namespace {

using namespace service_test;

constexpr auto kLoadTime = std::chrono::seconds(20);
constexpr int kClients = 16;

const std::string kKonsumen =
    R"({"Email":"load@example.com","Nik":"3201","Full_name":"Ani","Legal_name":"Ani Legal",)"
    R"("Place_birth":"Bandung","Salary":5000,"Foto_ktp":"ktp.jpg","Foto_selfie":"selfie.jpg",)"
    R"("Date_birth":"1990-05-17"})";

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
}

// Closes with a reset rather than a FIN, as a client that crashed or gave up does.
void hang_up(int fd) {
  const linger abort_at_once{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  ::close(fd);
}

// Sends `bytes` and reads until the server closes (or `keep` bytes came, when set); returns what
// was read.
std::string exchange(uint16_t port, const std::string& bytes, size_t keep = 0) {
  const int fd = testing_support::connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<size_t>(got));
    if (keep != 0 && received.size() >= keep) break;
  }
  hang_up(fd);
  return received;
}

bool answered_200(const std::string& received) { return received.starts_with("HTTP/1.1 200 "); }

TEST(HangUps, ReadsAndCreationsWithClientsThatHangUpLeaveTheServiceWhole) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  REQUIRE_SERVER_SETTING("BROKER_URL");
  testing_support::ScratchDatabase database;
  konsumen_test::ScratchVhost vhost;  // the creations' messages stay in a host of their own
  Service service(database, {{"BROKER_URL", vhost.url()}, {"SHUTDOWN_TIMEOUT", "10s"}});
  database.must(
      "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) SELECT 1, 'K-' || i, 1000, 50, 12, 7, 'Motor', now(), now() "
      "FROM generate_series(1, 100) i");
  // A listing far larger than the socket buffers, so that a client leaving mid-reply leaves the
  // service in the middle of writing it.
  database.must(
      "INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
      "SELECT 1 + i % 100, 1 + i / 100, 100, now(), now() FROM generate_series(0, 29999) i");

  std::atomic<bool> stop{false};
  std::atomic<int> whole_reads{0};
  std::atomic<int> failed_reads{0};
  std::atomic<int> creations{0};
  std::atomic<int> hang_ups{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int turn = client; !stop; ++turn) {
        switch (turn % 5) {
          case 0: {  // a read answered whole
            const std::string received = exchange(service.api(), get("/transaksi/1"));
            (answered_200(received) ? whole_reads : failed_reads)++;
            break;
          }
          case 1:  // a creation, answered whatever the broker said
            if (!exchange(service.api(), post("/konsumen/", kKonsumen)).empty()) ++creations;
            break;
          case 2: {  // half a request, then gone
            const std::string request = post("/konsumen/", kKonsumen);
            exchange(service.api(), request.substr(0, request.size() / 2), 1);
            ++hang_ups;
            break;
          }
          case 3:  // the first bytes of a long streamed listing, then gone
            exchange(service.api(), get("/transaksidetails/"), 2000);
            ++hang_ups;
            break;
          case 4: {  // a whole creation sent, gone before the answer
            const int fd = testing_support::connect_loopback(service.api());
            if (fd < 0) break;
            const std::string request = post("/konsumen/", kKonsumen);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            hang_up(fd);
            ++hang_ups;
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(kLoadTime);
  stop = true;
  for (auto& client : clients) client.join();

  EXPECT_GT(whole_reads.load(), 0);
  EXPECT_EQ(failed_reads.load(), 0) << "a read that was not cut by its client got no whole 200";
  EXPECT_GT(creations.load(), 0);
  EXPECT_GT(hang_ups.load(), 0);
  // Still whole: it reads, lists and is alive.
  const auto read = request(service.api(), "GET", "/transaksi/1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, 200);
  const auto listing = request(service.api(), "GET", "/transaksidetails/?limit=3");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->status, 200);
  const auto live = request(service.admin(), "GET", "/live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200);

  ::kill(service.process().pid(), SIGTERM);
  const auto finished = service.process().wait(30s);
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
}

}  // namespace
