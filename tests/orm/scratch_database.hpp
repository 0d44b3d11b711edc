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
  // FORCE ends the sessions of the tests' role, but is refused while an autovacuum worker is in the
  // database, as that worker belongs to no role the tests' role may signal. A plain DROP cancels
  // autovacuum and waits for it, so it is the second try, once the role's own sessions are ended.
  ~ScratchDatabase() {
    const std::string admin = env("DANALOKA_PG_ADMIN_SOURCE");
    const std::string drop = "DROP DATABASE IF EXISTS " + name_;
    if (run(admin, drop + " WITH (FORCE)")) return;
    run(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ +
                   "' AND usename = current_user AND pid <> pg_backend_pid()");
    admin_(drop);
  }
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
    std::string error;
    EXPECT_TRUE(run(env("DANALOKA_PG_ADMIN_SOURCE"), statement, &error).has_value()) << statement << "\n" << error;
  }

  // `error`, when given, receives the server's message on a refusal.
  static std::optional<std::vector<std::string>> run(const std::string& source, const std::string& statement,
                                                     std::string* error = nullptr) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(source.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(connection.get());
      return std::nullopt;
    }
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), statement.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (error) *error = PQresultErrorMessage(result.get());
      return std::nullopt;
    }
    std::vector<std::string> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r)
      rows.emplace_back(PQnfields(result.get()) > 0 ? PQgetvalue(result.get(), r, 0) : "");
    return rows;
  }

  std::string name_;
};

}  // namespace testing_support
