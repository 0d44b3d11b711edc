// The asynchronous pool against a real PostgreSQL: concurrent callers on two io threads sharing
// pipelined connections, statements prepared once per connection, the bounds on waiting, a
// connection killed under its statements, and the life of a database from open to stop.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <set>

#include "models/transaksi.hpp"
#include "orm/database_fixture.hpp"
#include "platform/orm/orm.hpp"

namespace {

namespace orm = platform::orm;
using testing_support::eventually;

// A session of the test's own holding an advisory lock, so that the pool's statements that take
// it shared wait in the server until release(): statements in flight for as long as a test needs.
class HeldLock {
 public:
  HeldLock(const std::string& source, int key) : connection_(PQconnectdb(source.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK) << PQerrorMessage(connection_.get());
    run("SELECT pg_advisory_lock(" + std::to_string(key) + ")");
  }
  void release() { connection_.reset(); }

 private:
  void run(const std::string& statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), statement.c_str()), &PQclear);
    EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << statement;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

orm::net::awaitable<platform::Result<int64_t>> insert_one(orm::Database& db, models::Transaksis row) {
  co_return co_await db.insert(row);
}

// Waits for the lock of HeldLock, then answers with the backend's pid.
constexpr const char* kBlocked = "SELECT pg_backend_pid() AS pid FROM pg_advisory_xact_lock_shared(7)";

class Pool : public testing_support::DatabaseTest {
 protected:
  void SetUp() override { REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE"); }
  void open_pool(const orm::PoolOptions& options) { open("", options); }

  std::future<platform::Result<orm::Table>> spawn_query(std::string sql, std::vector<orm::Value> args = {}) {
    return io_.spawn(db_->query(std::move(sql), std::move(args)));
  }

  bool in_flight_and_waiting(int64_t in_flight, int64_t waiting) {
    return eventually([&] { return db_->statements_in_flight() == in_flight && db_->statements_waiting() == waiting; });
  }

  // Backends of the scratch database (other than the asking one) whose statement waits for a lock.
  std::vector<std::string> blocked_backends() {
    return scratch_->must(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
        "ORDER BY pid");
  }
};

TEST_F(Pool, ConcurrentCallersOnTwoIoThreadsGetTheirOwnAnswers) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 3, .pipeline_depth = 8}));
  std::vector<std::future<platform::Result<orm::Table>>> answers;
  for (int64_t caller = 0; caller < 400; ++caller)
    answers.push_back(spawn_query("SELECT ?::bigint * 2 AS doubled, ?::text AS name, pg_backend_pid() AS pid",
                                  {caller, "caller " + std::to_string(caller)}));
  std::set<std::string> backends;
  for (int64_t caller = 0; caller < 400; ++caller) {
    auto answer = answers[static_cast<size_t>(caller)].get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(answer->rows.size(), 1u);
    EXPECT_EQ(answer->labels, (std::vector<std::string>{"doubled", "name", "pid"}));
    EXPECT_EQ(answer->rows[0][0].text, std::to_string(caller * 2));
    EXPECT_EQ(answer->rows[0][1].text, "caller " + std::to_string(caller));
    backends.insert(answer->rows[0][2].text);
  }
  EXPECT_LE(backends.size(), 3u);
  EXPECT_LE(db_->connections_open(), 3);
  // The counters follow once the pool's turn that handed out the last answers has ended.
  EXPECT_TRUE(in_flight_and_waiting(0, 0));
}

TEST_F(Pool, ConcurrentInsertsWriteEachRowOnce) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 2, .pipeline_depth = 16}));
  constexpr int kRows = 200;
  std::vector<models::Transaksis> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(transaksi(i, "K-" + std::to_string(i), i));
  std::vector<std::future<platform::Result<int64_t>>> ids;
  for (auto& row : rows) ids.push_back(io_.spawn(db_->insert(row)));
  std::set<int64_t> distinct;
  for (int i = 0; i < kRows; ++i) {
    auto id = ids[static_cast<size_t>(i)].get();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(rows[static_cast<size_t>(i)].Id, *id);
    distinct.insert(*id);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(scratch_->must("SELECT count(*) FROM transaksis")[0], std::to_string(kRows));
  // Each caller's id names its own row.
  const auto mismatched = scratch_->must("SELECT count(*) FROM transaksis WHERE no_kontrak <> 'K-' || otr");
  EXPECT_EQ(mismatched[0], "0");
  for (int i = 0; i < kRows; i += 37)
    EXPECT_EQ(first("SELECT no_kontrak FROM transaksis WHERE id = ?", {rows[static_cast<size_t>(i)].Id}),
              "K-" + std::to_string(i));
}

TEST_F(Pool, AFailingStatementAbortsNothingElseInThePipeline) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 16}));
  HeldLock lock(scratch_->source(), 7);
  auto blocked = spawn_query(kBlocked);  // keeps what follows queued in the same pipeline
  ASSERT_TRUE(in_flight_and_waiting(1, 0));
  auto before = spawn_query("SELECT 'before' AS word");
  auto failing = spawn_query("SELECT 1 / 0");
  auto insert = io_.spawn(insert_one(*db_, transaksi(1, "K-1", 1)));
  auto after = spawn_query("SELECT 'after' AS word");
  ASSERT_TRUE(in_flight_and_waiting(5, 0));
  lock.release();

  EXPECT_TRUE(blocked.get().ok());
  EXPECT_EQ(before.get().value().rows.at(0).at(0).text, "before");
  const auto refused = failing.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "division by zero");
  EXPECT_EQ(insert.get().value(), 1);
  EXPECT_EQ(after.get().value().rows.at(0).at(0).text, "after");
  EXPECT_EQ(scratch_->must("SELECT count(*) FROM transaksis")[0], "1");
}

TEST_F(Pool, EachStatementIsPreparedOncePerConnection) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 16}));
  const std::string text = "SELECT ?::bigint + 1 AS next";
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(first(text, {i}), std::to_string(i + 1));
  std::vector<std::future<platform::Result<orm::Table>>> together;
  for (int64_t i = 0; i < 20; ++i) together.push_back(spawn_query(text, {i}));
  for (auto& answer : together) EXPECT_TRUE(answer.get().ok());
  models::Transaksis row = transaksi(1, "K", 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert(row).ok());

  // One connection: the session that answers is the one that prepared.
  EXPECT_EQ(first("SELECT count(*) FROM pg_prepared_statements WHERE statement = ?", {"SELECT $1::bigint + 1 AS next"}),
            "1");
  EXPECT_EQ(first("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'INSERT INTO \"transaksis\"%'"),
            "1");
  // The same text with an argument of another type is another statement: a text that is no
  // number must not reach the statement prepared for an integer.
  EXPECT_EQ(first("SELECT ?::text AS echoed", {int64_t{5}}), "5");
  EXPECT_EQ(first("SELECT ?::text AS echoed", {std::string("five")}), "five");
}

// A table altered by someone else changes the columns of a prepared read: the server refuses its
// next execution once, and the pool prepares the text afresh for the reads after it.
TEST_F(Pool, AReadWhoseColumnsChangedUnderItIsPreparedAfresh) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 16}));
  models::Transaksis row = transaksi(1, "K-1", 10);
  ASSERT_TRUE(insert(row).ok());
  const std::string text = "SELECT * FROM transaksis WHERE id = ?";
  EXPECT_EQ(first(text, {row.Id}), std::to_string(row.Id));
  scratch_->must("ALTER TABLE transaksis ADD COLUMN added_by_someone_else integer");

  const auto refused = query(text, {row.Id});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().code, "0A000") << refused.error();
  for (int i = 0; i < 2; ++i) {
    const auto answered = query(text, {row.Id});
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered->labels.back(), "added_by_someone_else");
  }
}

TEST_F(Pool, AStatementThatCannotBePreparedAnswersEachCallerWithItsOwnError) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 16}));
  std::vector<std::future<platform::Result<orm::Table>>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(spawn_query("SELEKT 1"));
  for (auto& answer : answers) {
    const auto refused = answer.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "syntax error at or near \"SELEKT\"");
  }
  // A table that did not exist when a text was first refused is found once it exists.
  EXPECT_FALSE(query("SELECT count(*) FROM later").ok());
  scratch_->must("CREATE TABLE later (x integer)");
  EXPECT_EQ(first("SELECT count(*) FROM later"), "0");
}

TEST_F(Pool, ADeepPipelineWaitsInTheQueueBeyondItsDepth) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 3}));
  HeldLock lock(scratch_->source(), 7);
  std::vector<std::future<platform::Result<orm::Table>>> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(spawn_query(kBlocked));
  ASSERT_TRUE(in_flight_and_waiting(3, 2));
  EXPECT_EQ(db_->connections_in_use(), 1);
  EXPECT_EQ(db_->connections_open(), 1);
  lock.release();
  for (auto& answer : answers) EXPECT_TRUE(answer.get().ok());
  EXPECT_TRUE(in_flight_and_waiting(0, 0));
  EXPECT_EQ(db_->connections_in_use(), 0);
}

TEST_F(Pool, BeyondTheQueueBoundAStatementFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 1, .queue_limit = 2}));
  HeldLock lock(scratch_->source(), 7);
  std::vector<std::future<platform::Result<orm::Table>>> admitted;
  for (int i = 0; i < 3; ++i) admitted.push_back(spawn_query(kBlocked));
  ASSERT_TRUE(in_flight_and_waiting(1, 2));
  auto refused = spawn_query("SELECT 1");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);  // while the lock is held
  const auto outcome = refused.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "orm: more than 2 statements wait for a database connection");
  lock.release();
  for (auto& answer : admitted) EXPECT_TRUE(answer.get().ok());
  EXPECT_EQ(db_->wait_timeouts(), 0u);
}

TEST_F(Pool, AStatementWaitsForRoomOnlySoLong) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 1, .wait_limit = std::chrono::milliseconds(300)}));
  HeldLock lock(scratch_->source(), 7);
  auto holder = spawn_query(kBlocked);
  ASSERT_TRUE(in_flight_and_waiting(1, 0));
  const auto waited = query("SELECT 1");
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "orm: no free database connection within 300 ms");
  EXPECT_EQ(db_->wait_timeouts(), 1u);
  lock.release();
  EXPECT_TRUE(holder.get().ok());
  EXPECT_EQ(first("SELECT 1"), "1");  // free again
}

TEST_F(Pool, AKilledConnectionFailsOnlyTheStatementsItCarried) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 2, .pipeline_depth = 8}));
  HeldLock lock(scratch_->source(), 7);
  // Two statements open the second connection; the next ones alternate between the two, each
  // sent once the one before is in flight.
  std::vector<std::future<platform::Result<orm::Table>>> answers;
  answers.push_back(spawn_query(kBlocked));
  answers.push_back(spawn_query(kBlocked));
  ASSERT_TRUE(eventually([&] { return db_->statements_in_flight() == 2 && db_->connections_in_use() == 2; }));
  for (int64_t sent = 3; sent <= 6; ++sent) {
    answers.push_back(spawn_query(kBlocked));
    ASSERT_TRUE(in_flight_and_waiting(sent, 0));
  }
  std::vector<std::string> backends;
  ASSERT_TRUE(eventually([&] { return (backends = blocked_backends()).size() == 2; }));
  const std::string killed = backends[0], survivor = backends[1];
  scratch_->must("SELECT pg_terminate_backend(" + killed + ")");
  lock.release();

  int failed = 0;
  for (auto& answer : answers) {
    const auto outcome = answer.get();
    if (outcome.ok()) {
      EXPECT_EQ(outcome->rows.at(0).at(0).text, survivor);
    } else {
      ++failed;
      EXPECT_FALSE(outcome.error().empty());
    }
  }
  EXPECT_EQ(failed, 3);
  // The next statement succeeds, and the pool opens a replacement.
  EXPECT_EQ(first("SELECT 1"), "1");
  EXPECT_TRUE(eventually([&] { return db_->connections_open() == 2; }));
  const auto pids = scratch_->must("SELECT count(*) FROM pg_stat_activity WHERE pid = " + killed);
  EXPECT_EQ(pids[0], "0");
}

TEST_F(Pool, AnIdleConnectionIsUsedAgainAndAClosedOneReplaced) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 2}));
  const std::string pid = first("SELECT pg_backend_pid()");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first("SELECT pg_backend_pid()"), pid);  // no second connection needed
  EXPECT_EQ(db_->connections_open(), 1);

  scratch_->must("SELECT pg_terminate_backend(" + pid + ")");
  // The pool sees the idle connection close and opens a replacement.
  ASSERT_TRUE(eventually([&] {
    return scratch_->must(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
               "pg_backend_pid() AND pid <> " +
               pid)[0] == "1" &&
           scratch_->must("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)[0] == "0";
  }));
  for (int i = 0; i < 3; ++i) {
    const std::string after = first("SELECT pg_backend_pid()");
    EXPECT_NE(after, pid);
    EXPECT_NE(after, "");
  }
}

TEST_F(Pool, PingAnswersWithinItsTimeOrFails) {
  ASSERT_NO_FATAL_FAILURE(open_pool({.size = 1, .pipeline_depth = 1}));
  EXPECT_TRUE(io_.run(db_->ping(std::chrono::seconds(1))).ok());
  HeldLock lock(scratch_->source(), 7);
  auto holder = spawn_query(kBlocked);
  ASSERT_TRUE(in_flight_and_waiting(1, 0));
  const auto late = io_.run(db_->ping(std::chrono::milliseconds(200)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "orm: the database did not answer within 200 ms");
  EXPECT_TRUE(eventually([&] { return db_->statements_waiting() == 0; }));  // the ping left the queue
  lock.release();
  EXPECT_TRUE(holder.get().ok());
  EXPECT_TRUE(io_.run(db_->ping(std::chrono::seconds(1))).ok());
}

TEST(PoolLife, BlockingBeforeTheStartThroughThePoolAfterItAndNothingAfterTheStop) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  testing_support::ScratchDatabase scratch;
  testing_support::IoThreads io;
  auto db = orm::Database::open(scratch.source(), {.size = 2}).value();
  const auto before = io.run(db->query("SELECT 1"));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "orm: the database was not started");
  const auto startup_pid = db->fetch("SELECT pg_backend_pid()").value().rows.at(0).at(0).text;

  db->start(io.executor());
  // The pool takes the start-up connection over.
  EXPECT_EQ(io.run(db->query("SELECT pg_backend_pid()")).value().rows.at(0).at(0).text, startup_pid);
  EXPECT_EQ(db->fetch("SELECT $1::text", {std::string("blocking, through the pool")}).value().rows.at(0).at(0).text,
            "blocking, through the pool");
  EXPECT_EQ(db->pool_size(), 2);

  db->stop();
  ASSERT_TRUE(testing_support::eventually([&] { return db->connections_open() == 0; }));
  const auto after = io.run(db->query("SELECT 1"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "orm: the database is stopped");
  EXPECT_TRUE(testing_support::eventually([&] {
    return scratch.must(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
               "pg_backend_pid()")[0] == "0";
  }));
}

TEST(PoolLife, TheDatabaseMayOutliveItsIoContext) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  testing_support::ScratchDatabase scratch;
  auto db = orm::Database::open(scratch.source(), {.size = 2}).value();
  {
    testing_support::IoThreads io;
    db->start(io.executor());
    EXPECT_EQ(io.run(db->query("SELECT 1")).value().rows.at(0).at(0).text, "1");
  }  // the context's shutdown closed the pool's connections
  EXPECT_EQ(db->fetch("SELECT 1").error(), "orm: the database is stopped");
  EXPECT_TRUE(testing_support::eventually([&] {
    return scratch.must(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
               "pg_backend_pid()")[0] == "0";
  }));
}

TEST(PoolLife, OpeningFailsWithTheDriversText) {
  auto opened = orm::Database::open("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("127.0.0.1"), std::string::npos) << opened.error();
}

}  // namespace
