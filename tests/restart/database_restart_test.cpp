// A database restart while the process runs: the pool notices its connections are gone and
// opens new ones, so the next statement after the restart succeeds.
#include <gtest/gtest.h>

#include <thread>

#include "orm/scratch_database.hpp"
#include "platform/orm/orm.hpp"
#include "support/servers.hpp"

namespace {

TEST(DatabaseRestart, TheNextStatementAfterARestartSucceeds) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  REQUIRE_SERVER_SETTING("DANALOKA_SERVICES");
  testing_support::ScratchDatabase scratch;
  auto db = platform::orm::Database::open({scratch.source(), 4, std::chrono::seconds(5)});
  ASSERT_TRUE(db.ok()) << db.error();
  // Fill the pool with more than one idle connection, all of which the restart will break.
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) users.emplace_back([&] { EXPECT_TRUE((*db)->fetch("SELECT pg_sleep(0.2)").ok()); });
  for (auto& user : users) user.join();
  auto before = (*db)->fetch("SELECT pg_postmaster_start_time()::text");
  ASSERT_TRUE(before.ok()) << before.error();

  ASSERT_EQ(testing_support::services("restart postgres"), 0);

  for (int i = 0; i < 4; ++i) {
    auto after = (*db)->fetch("SELECT pg_postmaster_start_time()::text");
    ASSERT_TRUE(after.ok()) << "statement " << i << " after the restart: " << after.error();
    EXPECT_NE(after->rows.at(0).at(0).text, before->rows.at(0).at(0).text);
  }
}

}  // namespace
