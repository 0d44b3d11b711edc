// A database restart while the process runs: the pool notices its connections are gone and
// opens new ones, so the next statement after the restart succeeds; the outage is logged once.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/captured.hpp"
#include "support/io_threads.hpp"
#include "orm/scratch_database.hpp"
#include "platform/orm/orm.hpp"
#include "support/servers.hpp"

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

TEST(DatabaseRestart, TheNextStatementAfterARestartSucceeds) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
  testing_support::ScratchDatabase scratch;
  testing_support::IoThreads io;
  auto db = platform::orm::Database::open(scratch.source(), {.size = 4});
  ASSERT_TRUE(db.ok()) << db.error();
  (*db)->start(io.executor());
  // Open more than one connection, all of which the restart will break.
  std::vector<std::future<platform::Result<platform::orm::Table>>> users;
  for (int i = 0; i < 3; ++i) users.push_back(io.spawn((*db)->query("SELECT pg_sleep(0.2)")));
  for (auto& user : users) EXPECT_TRUE(user.get().ok());
  EXPECT_GE((*db)->connections_open(), 2);
  auto before = io.run((*db)->query("SELECT pg_postmaster_start_time()::text"));
  ASSERT_TRUE(before.ok()) << before.error();

  testing_support::Captured err(2);
  ASSERT_EQ(testing_support::services("restart postgres"), 0);

  for (int i = 0; i < 4; ++i) {
    auto after = io.run((*db)->query("SELECT pg_postmaster_start_time()::text"));
    ASSERT_TRUE(after.ok()) << "statement " << i << " after the restart: " << after.error();
    EXPECT_NE(after->rows.at(0).at(0).text, before->rows.at(0).at(0).text);
  }
  // However many connections broke, the outage is one line and the return another.
  const std::string logged = err.stop();
  EXPECT_EQ(count_of(logged, " The database is down: "), 1u) << logged;
  EXPECT_EQ(count_of(logged, " The database answers again\n"), 1u) << logged;
}

}  // namespace
