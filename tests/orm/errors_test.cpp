// What the pool says about a statement the server refuses, against a real PostgreSQL: the
// server's SQLSTATE as the error's code, and the kind a caller decides by (invalid: the same data
// fails again; transient: try again later; permanent: the rest).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/transaksi.hpp"
#include "orm/database_fixture.hpp"
#include "platform/orm/orm.hpp"

namespace {

namespace orm = platform::orm;
using platform::ErrorKind;

std::string kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::transient: return "transient";
    case ErrorKind::permanent: return "permanent";
  }
  return "?";
}

// Letters and digits at random: a text the server cannot compress below an index row's limit.
std::string incompressible_text(size_t length) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(42);
  std::string text;
  for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

class DatabaseErrors : public testing_support::DatabaseTest {};

TEST_F(DatabaseErrors, EachRefusalCarriesItsSqlstateAndTheKindThatFollows) {
  scratch_->must("CREATE TABLE once (v text UNIQUE)");
  scratch_->must("CREATE TABLE indexed (v text)");
  scratch_->must("CREATE INDEX indexed_v ON indexed (v)");
  // The states a test cannot cheaply bring about for real (a deadlock, a full disk, a server
  // shutting down), raised by the server with that state.
  scratch_->must(
      "CREATE FUNCTION raise_state(state text) RETURNS int LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'raised %', state USING ERRCODE = state; END $$");

  struct Case {
    std::string sql;
    std::vector<orm::Value> args;
    std::string code;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      // Data the server refuses: setting it aside is the only way on.
      {"SELECT 1 / 0", {}, "22012", ErrorKind::invalid},
      {"SELECT ?::int4", {int64_t{3000000000}}, "22003", ErrorKind::invalid},
      {"SELECT 'abc'::int4", {}, "22P02", ErrorKind::invalid},
      {"INSERT INTO konsumens (email) VALUES ('a@example.com')", {}, "23502", ErrorKind::invalid},
      {"INSERT INTO once VALUES ('a'), ('a')", {}, "23505", ErrorKind::invalid},
      {"INSERT INTO indexed VALUES (?)", {incompressible_text(3000)}, "54000", ErrorKind::invalid},
      // The server or a table that may yet be there.
      {"SELECT * FROM no_such_table", {}, "42P01", ErrorKind::transient},
      {"SELECT raise_state('40001')", {}, "40001", ErrorKind::transient},
      {"SELECT raise_state('40P01')", {}, "40P01", ErrorKind::transient},
      {"SELECT raise_state('53100')", {}, "53100", ErrorKind::transient},
      {"SELECT raise_state('53300')", {}, "53300", ErrorKind::transient},
      {"SELECT raise_state('08006')", {}, "08006", ErrorKind::transient},
      {"SELECT raise_state('57014')", {}, "57014", ErrorKind::transient},
      {"SELECT raise_state('57P01')", {}, "57P01", ErrorKind::transient},
      {"SELECT raise_state('57P03')", {}, "57P03", ErrorKind::transient},
      // Neither the data nor a passing state: a fault of ours or of the set-up.
      {"SELEC 1", {}, "42601", ErrorKind::permanent},
      {"SELECT no_such_column FROM konsumens", {}, "42703", ErrorKind::permanent},
      {"SELECT raise_state('42501')", {}, "42501", ErrorKind::permanent},
      {"SELECT raise_state('25006')", {}, "25006", ErrorKind::permanent},
      {"SELECT raise_state('40002')", {}, "40002", ErrorKind::permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto result = query(c.sql, c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().code, c.code) << result.error();
    EXPECT_EQ(kind_name(result.kind()), kind_name(c.kind)) << result.error();
  }
  EXPECT_NE(query("INSERT INTO indexed VALUES (?)", {incompressible_text(3000)}).error().find("index row size"),
            std::string::npos);
}

// Row writes pass the server's state on unchanged.
TEST_F(DatabaseErrors, AWriteOfAValuePastItsColumnIsInvalidWithItsState) {
  models::Transaksis row = transaksi(1, "K-1", 3000000000);
  const auto inserted = insert(row);
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.failure().code, "22003");
  EXPECT_EQ(inserted.kind(), ErrorKind::invalid);
}

}  // namespace
