// The schema command mode through the built binary: each command and flag, its two streams and
// its exit status.
#include <gtest/gtest.h>

#include "orm/binary_runs.hpp"
#include "orm/expected_schema.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"

namespace {

using testing_support::after_filters_line;
using testing_support::run_danaloka;
using testing_support::ScratchDatabase;

// A database with the three tables and one transaction row, as a previous start left it.
class Command : public ::testing::Test {
 protected:
  // Running `orm sqlall` is enough to make the tables, because start-up synchronises the schema
  // before the command itself runs. The one inserted row is the marker that lets a test tell
  // tables left alone from tables dropped and created again.
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    db_ = std::make_unique<ScratchDatabase>();
    ASSERT_EQ(run_danaloka({"orm", "sqlall"}, db_->source()).exit_status, 0);
    db_->must("INSERT INTO transaksis (no_kontrak, created_date, updated_date) VALUES ('K-1', now(), now())");
  }

  struct Outcome {
    int status;
    std::string out;  // after start-up's own lines
    std::string err;
  };

  // Runs the binary on the fixture's database and cuts off the report that start-up prints first,
  // so that `out` holds only what the command itself printed.
  Outcome command(const std::vector<std::string>& args) {
    const auto finished = run_danaloka(args, db_->source());
    std::string out = after_filters_line(finished.out);
    // Start-up synchronises before the command is looked at.
    EXPECT_EQ(out.substr(0, expected::all_exist().size()), expected::all_exist()) << out;
    // Only the first copy is erased. When `syncdb` prints the same three lines again, that second
    // copy stays in `out`. Without the expected prefix the text is kept whole.
    if (out.rfind(expected::all_exist(), 0) == 0) out.erase(0, expected::all_exist().size());
    return {finished.exit_status, out, finished.err};
  }

  // Gives the count as text: "1" while the row from SetUp is there, "0" once its table has been
  // dropped and created again.
  std::string rows() { return db_->must("SELECT count(*) FROM transaksis")[0]; }

  std::unique_ptr<ScratchDatabase> db_;
};

const std::string kSyncdbUsage =
    "Usage of orm command: syncdb:\n"
    "  -db string\n"
    "    \tDataBase alias name (default \"default\")\n"
    "  -force\n"
    "    \tdrop tables before create\n"
    "  -v\tverbose info\n";

// `sqlall` knows `-db` alone, which is why `-force` is an undefined flag for it in the error cases
// below.
const std::string kSqlallUsage =
    "Usage of orm command: sqlall:\n"
    "  -db string\n"
    "    \tDataBase alias name (default \"default\")\n";

TEST_F(Command, SqlallPrintsTheCreateAndIndexStatementsAndChangesNothing) {
  const Outcome outcome = command({"orm", "sqlall"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, expected::sql_all());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(rows(), "1");
}

TEST_F(Command, SyncdbOnACompleteDatabaseRepeatsTheThreeLines) {
  const Outcome outcome = command({"orm", "syncdb"});
  EXPECT_EQ(outcome.status, 0);
  // These three lines come from `syncdb`, since command() has already taken off the ones from
  // start-up.
  EXPECT_EQ(outcome.out, expected::all_exist());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(rows(), "1");
}

// Builds the expected drop report in the order of kTables. For a table `konsumens` it is one "drop
// table" line, and with `verbose` also the indented statement and an empty line.
std::string dropped_all(bool verbose) {
  std::string out;
  for (const auto& table : expected::kTables) {
    out += "drop table `" + table.name + "`\n";
    if (verbose) out += "    DROP TABLE IF EXISTS \"" + table.name + "\"\n\n";
  }
  return out;
}

TEST_F(Command, ForceAndVerboseDropAndCreateEveryTable) {
  const Outcome outcome = command({"orm", "syncdb", "-force", "-v"});
  EXPECT_EQ(outcome.status, 0);
  // All the drops are reported before the first create; drops and creates are not paired table by
  // table.
  EXPECT_EQ(outcome.out, dropped_all(true) + expected::created_all());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(rows(), "0");
}

TEST_F(Command, ForceAloneReportsWithoutTheStatements) {
  // Also covers other spellings: two dashes with `=true`, and `-db` with its value as a separate
  // argument.
  const Outcome outcome = command({"orm", "syncdb", "--force=true", "-db", "default"});
  EXPECT_EQ(outcome.status, 0);
  // Without `-v` neither the statements nor any index lines appear. The space after each closing
  // backtick is part of the output.
  EXPECT_EQ(outcome.out,
            dropped_all(false) +
                "create table `konsumens` \ncreate table `transaksis` \ncreate table `transaksi_details` \n");
  EXPECT_EQ(rows(), "0");
}

TEST_F(Command, FlagsAfterAStrayWordTakeNoEffect) {
  // Flag parsing stops at the first word that is not a flag, so `-force` is never read and the row
  // survives.
  const Outcome outcome = command({"orm", "syncdb", "stray", "-force"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, expected::all_exist());
  EXPECT_EQ(rows(), "1");
}

TEST_F(Command, FlagErrorsAndHelpGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A bad flag gives its message, the usage text and status 2, while asked-for help gives the
  // usage alone and status 0. An unknown alias is reported without the usage text.
  const std::vector<Case> cases = {
      {{"orm", "syncdb", "-nope"}, 2, "flag provided but not defined: -nope\n" + kSyncdbUsage},
      {{"orm", "syncdb", "-db"}, 2, "flag needs an argument: -db\n" + kSyncdbUsage},
      {{"orm", "syncdb", "-force=maybe"},
       2,
       "invalid boolean value \"maybe\" for -force: parse error\n" + kSyncdbUsage},
      {{"orm", "syncdb", "---force"}, 2, "bad flag syntax: ---force\n" + kSyncdbUsage},
      {{"orm", "sqlall", "-force"}, 2, "flag provided but not defined: -force\n" + kSqlallUsage},
      {{"orm", "syncdb", "-h"}, 0, kSyncdbUsage},
      {{"orm", "sqlall", "--help"}, 0, kSqlallUsage},
      {{"orm", "syncdb", "-db", "other"}, 2, "unknown DataBase alias name other\n"},
      {{"orm", "sqlall", "-db=other"}, 2, "unknown DataBase alias name other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = command(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  // All cases share one database, so a single check after the loop shows that none of them dropped
  // the table, even those that name `-force`.
  EXPECT_EQ(rows(), "1");
}

TEST_F(Command, HelpMissingAndUnknownCommandsPrintTheUsageText) {
  // Here the usage text goes to standard output with status 2, unlike the `-h` of a single
  // command. The word after `orm` is taken as a command name whatever it looks like, so `-v` is
  // unknown, and case counts, so `SYNCDB` is too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"orm"}, expected::kCommandUsage},
      {{"orm", "help"}, expected::kCommandUsage},
      {{"orm", "help", "-nope"}, expected::kCommandUsage},
      {{"orm", "nope"}, "unknown command nope\n" + expected::kCommandUsage},
      {{"orm", "-v"}, "unknown command -v\n" + expected::kCommandUsage},
      {{"orm", "SYNCDB"}, "unknown command SYNCDB\n" + expected::kCommandUsage},
  };
  for (const auto& [args, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = command(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
