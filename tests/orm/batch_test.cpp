// The reads that one turn of the pool sends share one sync point per connection, and fill one
// connection before the next is given any. A statement that fails among them costs the others
// nothing: what its failure made the server skip runs again, each statement alone, while a
// write never shares a sync point with anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include "models/transaksi.hpp"
#include "orm/database_fixture.hpp"
#include "platform/orm/orm.hpp"

namespace {

namespace orm = platform::orm;
using Answer = std::future<platform::Result<orm::Table>>;
using Count = std::future<platform::Result<int64_t>>;

// One io thread and one connection: the statements that one handler of that thread starts all
// reach the pool before the turn that sends them ends.
class ReadBatch : public testing_support::DatabaseTest {
 protected:
  ReadBatch() : DatabaseTest(1) {}
  void SetUp() override { open("", {.size = 1}); }

  void in_one_turn(const std::function<void()>& start) {
    std::promise<void> started;
    orm::net::post(io_.executor(), [&] {
      start();
      started.set_value();
    });
    started.get_future().wait();
  }

  Answer read(std::string sql, std::vector<orm::Value> args) {
    return io_.spawn(db_->query(std::move(sql), std::move(args), orm::Access::read));
  }
  Count by_id(int64_t id, platform::List<models::Transaksis>& rows) {
    return io_.spawn(db_->query_table("transaksis", "id", id, rows));
  }
  Count by_kontrak(std::string kontrak, platform::List<models::Transaksis>& rows) {
    return io_.spawn(db_->raw("SELECT * FROM transaksis WHERE no_kontrak = ?", {std::move(kontrak)}, rows));
  }

  // The number a statement answered with, or -1 (and a failure) when it failed.
  static int64_t counted(Count& answer) {
    const auto outcome = answer.get();
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome ? *outcome : -1;
  }
};

TEST_F(ReadBatch, TheReadsOfOneTurnShareOneSyncPoint) {
  models::Transaksis row = transaksi(1, "K-1", 100);
  ASSERT_TRUE(insert(row).ok());
  platform::List<models::Transaksis> found_by_id, found_by_kontrak;
  Count id_rows, kontrak_rows;
  std::vector<Answer> numbers;
  const uint64_t syncs = db_->syncs_sent();
  in_one_turn([&] {
    id_rows = by_id(row.Id, found_by_id);
    kontrak_rows = by_kontrak("K-1", found_by_kontrak);
    for (int64_t i = 0; i < 6; ++i) numbers.push_back(read("SELECT ?::bigint * 10 AS n", {i}));
  });
  EXPECT_EQ(counted(id_rows), 1);
  EXPECT_EQ(counted(kontrak_rows), 1);
  for (int64_t i = 0; i < 6; ++i) {
    const auto answer = numbers[static_cast<size_t>(i)].get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->rows.at(0).at(0).text, std::to_string(i * 10));
  }
  EXPECT_EQ(db_->syncs_sent() - syncs, 1u);
}

// Three connections, each opened by a read that found the others busy. The reads of one turn
// then go out together on one connection, up to its pipeline depth, rather than a few on each.
class ReadBatchOnThree : public ReadBatch {
 protected:
  void SetUp() override { open("", {.size = 3, .pipeline_depth = 4}); }
};

TEST_F(ReadBatchOnThree, TheReadsOfOneTurnFillOneConnectionBeforeTheNext) {
  std::vector<Answer> sleeping;
  for (int64_t sent = 1; sent <= 3; ++sent) {
    sleeping.push_back(read("SELECT pg_sleep(0.3)", {}));
    ASSERT_TRUE(testing_support::eventually([&] { return db_->statements_in_flight() == sent; }));
  }
  for (Answer& answer : sleeping) ASSERT_TRUE(answer.get().ok());
  ASSERT_EQ(db_->connections_open(), 3);

  std::vector<Answer> backends;
  const uint64_t syncs = db_->syncs_sent();
  in_one_turn([&] {
    for (int i = 0; i < 6; ++i) backends.push_back(read("SELECT pg_backend_pid()", {}));
  });
  std::map<std::string, int> reads_per_backend;
  for (Answer& answer : backends) {
    const auto outcome = answer.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ++reads_per_backend[outcome->rows.at(0).at(0).text];
  }
  std::vector<int> counts;
  for (const auto& [backend, reads] : reads_per_backend) counts.push_back(reads);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{2, 4}));
  EXPECT_EQ(db_->syncs_sent() - syncs, 2u);
}

struct FailingRead {
  const char* what;
  std::string sql;
  orm::Value argument;
  std::string error;
};

// In one turn: a read, a write, the failing read, and two reads after it. The write keeps its row
// although the read after it fails; the reads after the failure were skipped by the server and
// are sent again, one sync point each: 1 (the first read) + 1 (the write) + 1 (the failing batch)
// + 2 (sent again).
TEST_F(ReadBatch, AFailingReadCostsTheOthersInItsBatchNothing) {
  const FailingRead cases[] = {
      {"a value the column cannot take", "SELECT id FROM transaksis WHERE id = ?", std::string("abc"),
       "invalid input syntax for type integer: \"abc\""},
      {"a division by zero", "SELECT 1 / ?::int AS quotient", int64_t{0}, "division by zero"},
      {"a text the server cannot prepare", "SELEKT ?", int64_t{1}, "syntax error at or near \"SELEKT\""},
  };
  models::Transaksis first = transaksi(1, "K-1", 100), second = transaksi(2, "K-2", 200);
  ASSERT_TRUE(insert(first).ok());
  ASSERT_TRUE(insert(second).ok());
  int written_rows = 2;
  for (const FailingRead& failing : cases) {
    SCOPED_TRACE(failing.what);
    models::Transaksis written = transaksi(3, "K-3", 300);
    platform::List<models::Transaksis> before, after, by_kontrak_after;
    Count before_rows, written_id, after_rows, kontrak_rows;
    Answer refused;
    const uint64_t syncs = db_->syncs_sent();
    in_one_turn([&] {
      before_rows = by_id(first.Id, before);
      written_id = io_.spawn(db_->insert(written));
      refused = read(failing.sql, {failing.argument});
      after_rows = by_id(second.Id, after);
      kontrak_rows = by_kontrak("K-1", by_kontrak_after);
    });
    const auto outcome = refused.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), failing.error);
    EXPECT_EQ(counted(before_rows), 1);
    EXPECT_GT(counted(written_id), 0);
    ASSERT_EQ(counted(after_rows), 1);
    EXPECT_EQ(after->at(0).Transaksi.No_kontrak, "K-2");
    EXPECT_EQ(counted(kontrak_rows), 1);
    EXPECT_EQ(db_->syncs_sent() - syncs, 5u);
    EXPECT_EQ(scratch_->must("SELECT count(*) FROM transaksis")[0], std::to_string(++written_rows));
  }
}

}  // namespace
