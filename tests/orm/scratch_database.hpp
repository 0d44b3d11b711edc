// A throw-away PostgreSQL database per test on the server that scripts/services runs: created
// under a unique name through DANALOKA_PG_ADMIN_SOURCE and dropped again at the end, so tests
// can run in parallel. Header-only, shared by the orm, e2e and restart tests.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/servers.hpp"

namespace testing_support {

class ScratchDatabase {
 public:
  // Needs DANALOKA_PG_ADMIN_SOURCE (use REQUIRE_SERVER_SETTING first). `zone`, when given,
  // becomes the database's TimeZone setting.
  explicit ScratchDatabase(const std::string& zone = "") {
    static std::atomic<int> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    name_ = "orm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(ticks % 1000000);
    admin_("CREATE DATABASE " + name_);
    if (!zone.empty()) admin_("ALTER DATABASE " + name_ + " SET timezone TO '" + zone + "'");
  }
  ~ScratchDatabase() { admin_("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }

  // The admin source pointed at this database (a later keyword wins in a conninfo).
  std::string source() const { return env("DANALOKA_PG_ADMIN_SOURCE") + " dbname=" + name_; }

  // Runs SQL on this database; the first column of each row, or nullopt when it failed.
  std::optional<std::vector<std::string>> sql(const std::string& statement) const { return run(source(), statement); }

  // Runs SQL on this database and fails the test when it is refused.
  std::vector<std::string> must(const std::string& statement) const {
    auto rows = sql(statement);
    EXPECT_TRUE(rows.has_value()) << "refused: " << statement;
    return rows.value_or(std::vector<std::string>{});
  }

 private:
  void admin_(const std::string& statement) const {
    EXPECT_TRUE(run(env("DANALOKA_PG_ADMIN_SOURCE"), statement).has_value()) << statement;
  }

  static std::optional<std::vector<std::string>> run(const std::string& source, const std::string& statement) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(source.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(connection.get());
      return std::nullopt;
    }
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), statement.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::nullopt;
    std::vector<std::string> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r)
      rows.emplace_back(PQnfields(result.get()) > 0 ? PQgetvalue(result.get(), r, 0) : "");
    return rows;
  }

  std::string name_;
};

}  // namespace testing_support
