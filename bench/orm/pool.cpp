// The pool's side of bench/orm/run: CLIENTS coroutines on THREADS io threads, each reading one
// transaction by a random id through Database::query, one statement after another, for WARMUP
// plus SECONDS seconds. Prints the statements per second of the last SECONDS and the failures.
//
//   pool SOURCE CLIENTS SECONDS POOL_SIZE THREADS ROWS
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/orm/orm.hpp"

namespace {

namespace net = boost::asio;
namespace orm = platform::orm;
using Clock = std::chrono::steady_clock;

// The statement query_table sends for GET /transaksi/:id.
constexpr const char* kSelect =
    "SELECT \"id\", \"id_konsumen\", \"no_kontrak\", \"otr\", \"admin_fee\", \"jml_cicilan\", \"jml_bunga\", "
    "\"nama_aset\", \"created_date\", \"updated_date\" FROM \"transaksis\" WHERE \"id\" = ?";
constexpr auto kWarmUp = std::chrono::seconds(1);

struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<int> running{0};
};

void report_failure(const platform::Result<orm::Table>& answer) {
  std::fprintf(stderr, "pool: %s\n", answer ? "no row" : answer.error().c_str());
}

net::awaitable<void> client(orm::Database& db, Clock::time_point measured_from, Clock::time_point end, unsigned seed,
                            int64_t rows, Counts& counts) {
  std::minstd_rand random(seed);
  std::uniform_int_distribution<int64_t> id(1, rows);
  while (Clock::now() < end) {
    std::vector<orm::Value> args{id(random)};  // named: see orm.hpp on braced lists in co_await
    const auto answer = co_await db.query(kSelect, std::move(args), orm::Access::read);
    const bool counted = Clock::now() >= measured_from;
    if (answer && answer->rows.size() == 1) {
      if (counted) ++counts.done;
    } else {
      ++counts.failed;
      if (counts.failed == 1) report_failure(answer);
    }
  }
  if (--counts.running == 0) db.stop();  // the io threads end once the connections are closed
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s SOURCE CLIENTS SECONDS POOL_SIZE THREADS ROWS\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1];
  const int clients = std::atoi(argv[2]), seconds = std::atoi(argv[3]), pool_size = std::atoi(argv[4]),
            threads = std::atoi(argv[5]);
  const int64_t rows = std::atoll(argv[6]);

  auto opened = orm::Database::open(source, {.size = pool_size});
  if (!opened) {
    std::fprintf(stderr, "pool: %s\n", opened.error().c_str());
    return 1;
  }
  orm::Database& db = **opened;
  net::io_context io;
  db.start(io.get_executor());

  Counts counts;
  counts.running = clients;
  const auto measured_from = Clock::now() + kWarmUp;
  const auto end = measured_from + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c)
    net::co_spawn(io, client(db, measured_from, end, static_cast<unsigned>(c + 1), rows, counts), net::detached);
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) runners.emplace_back([&io] { io.run(); });
  for (auto& runner : runners) runner.join();

  std::printf("%.1f statements/s, %ld failed\n", static_cast<double>(counts.done) / seconds, counts.failed.load());
  return counts.failed == 0 ? 0 : 1;
}
