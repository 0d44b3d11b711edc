// Start-up through the built binary: database registration, the schema synchronisation and
// its report, and the end of start-up when the database cannot be reached.
#include <gtest/gtest.h>

#include "orm/binary_runs.hpp"
#include "orm/expected_schema.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"

namespace {

using testing_support::after_filters_line;
using testing_support::run_danaloka;
using testing_support::ScratchDatabase;

// Starts each test with an empty database. The first `startup_output()` creates the tables; a test
// then alters the database in SQL and calls it again to see what a later start reports and
// repairs.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    db_ = std::make_unique<ScratchDatabase>();
  }

  // `orm help` runs the whole start-up, prints the usage text after it and ends by itself:
  // returns what start-up printed before the usage text.
  std::string startup_output() {
    const auto finished = run_danaloka({"orm", "help"}, db_->source());
    EXPECT_EQ(finished.exit_status, 2) << finished.err;
    EXPECT_EQ(finished.err, "");
    const std::string out = after_filters_line(finished.out);
    // The usage text has to be the very end of the output, so its position must equal the total
    // length less its own length. If it is missing, the whole output is returned and the caller's
    // comparison shows it.
    const auto usage = out.rfind(expected::kCommandUsage);
    EXPECT_EQ(usage, out.size() - expected::kCommandUsage.size()) << out;
    return usage == std::string::npos ? out : out.substr(0, usage);
  }

  std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(Startup, CreatesTheThreeTablesOnAnEmptyDatabaseAndPrintsEachStatement) {
  const std::string out = startup_output();
  EXPECT_EQ(out, expected::created_all());
  // The line count and the column count below are written out as numbers, so they hold the result
  // to fixed values apart from the text built by the `expected` helpers.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 49);
  // 28 is the total over the three tables together.
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public'")[0], "28");
}

TEST_F(Startup, OnACompleteDatabasePrintsThreeLinesAndGoesOnToTheWorker) {
  startup_output();
  // This row must still be there at the end, which shows that a second start leaves stored data
  // alone.
  db_->must("INSERT INTO transaksis (no_kontrak, created_date, updated_date) VALUES ('K-1', now(), now())");

  // Without "orm" start-up goes on past the synchronisation: to the broker (which here refuses,
  // ending with status 2) or, before the worker exists, into a wait that we end ourselves.
  testing_support::BrokerTrap broker;
  // "ORM" in capitals is not the command word, so `syncdb` is not run and start-up continues as
  // for the service. The broker trap is declared first and therefore outlives the process that is
  // pointed at it.
  testing_support::Process process(testing_support::danaloka_binary(),
                                   testing_support::danaloka_options({"ORM", "syncdb"}, db_->source(), broker));
  // This is the last line of the synchronisation report. Killing the process before it appeared
  // could cut the report that is compared below.
  ASSERT_TRUE(process.wait_for_out("table `transaksi_details` already exists, skip\n", std::chrono::seconds(30)))
      << process.out();
  process.kill_now();
  const auto finished = process.wait();
  const std::string out = after_filters_line(finished.out);
  // Only the beginning is compared, because what follows depends on how far the process got before
  // it was killed. Its exit status is left unchecked for the same reason.
  EXPECT_EQ(out.substr(0, expected::all_exist().size()), expected::all_exist());
  EXPECT_EQ(out.find("orm command usage"), std::string::npos);
  EXPECT_EQ(db_->must("SELECT no_kontrak FROM transaksis")[0], "K-1");
}

// PostgreSQL accepts a new NOT NULL column on a table with rows only if the rows get a value,
// which is why the expected statements carry DEFAULT '' and DEFAULT 0.
TEST_F(Startup, AddsMissingIntegerAndTextColumnsToFilledTables) {
  startup_output();
  db_->must(
      "INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.c', '1990-05-17', "
      "now(), now())");
  db_->must("ALTER TABLE konsumens DROP COLUMN salary, DROP COLUMN nik");
  // After the rename the column `id__transaksi`, with two underscores, is missing, so start-up has
  // to add it again.
  db_->must("ALTER TABLE transaksi_details RENAME COLUMN id__transaksi TO id_transaksi");

  // `salary` was dropped first, yet `nik` is reported first: the order does not follow the order
  // of the drops. Tables with nothing to add still print their skip line.
  EXPECT_EQ(startup_output(),
            "table `konsumens` already exists, skip\n"
            "add column `danaloka/models.Konsumens.Konsumen.Nik` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"nik\" text NOT NULL  DEFAULT '' \n"
            "add column `danaloka/models.Konsumens.Konsumen.Salary` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"salary\" integer NOT NULL  DEFAULT 0 \n"
            "table `transaksis` already exists, skip\n"
            "table `transaksi_details` already exists, skip\n"
            "add column `danaloka/models.Transaksi_details.Transaksi_detail.Id_Transaksi` for table "
            "`transaksi_details`\n"
            "    ALTER TABLE \"transaksi_details\" ADD COLUMN \"id__transaksi\" integer NOT NULL  DEFAULT 0 \n");
  EXPECT_EQ(db_->must("SELECT salary::text || '/' || nik || '/' || email FROM konsumens")[0], "0//a@b.c");
  // The old column is left as it was, beside the new one.
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_name = 'transaksi_details' "
                      "AND column_name IN ('id_transaksi', 'id__transaksi')")[0],
            "2");
  // With the columns added, the next start finds nothing to do.
  EXPECT_EQ(startup_output(), expected::all_exist());
}

// The date column is added as NOT NULL without a default, and PostgreSQL refuses that while the
// table holds a row.
TEST_F(Startup, ADateColumnRefusedByAFilledTableEndsTheSynchronisationSilently) {
  startup_output();
  db_->must(
      "INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.c', '1990-05-17', "
      "now(), now())");
  db_->must("ALTER TABLE konsumens DROP COLUMN date_birth");
  // The dropped table shows whether the synchronisation goes on after the failure: if it did, the
  // table would be created again.
  db_->must("DROP TABLE transaksi_details");

  // The report ends with the refused statement. There is no error text and no line for the two
  // remaining tables.
  EXPECT_EQ(startup_output(),
            "table `konsumens` already exists, skip\n"
            "add column `danaloka/models.Konsumens.Date_birth` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"date_birth\" date NOT NULL \n");
  EXPECT_TRUE(db_->must("SELECT 1 FROM information_schema.tables WHERE table_name = 'transaksi_details'").empty());

  // The command mode's syncdb goes on past failures and shows them.
  const auto finished = run_danaloka({"orm", "syncdb"}, db_->source());
  EXPECT_EQ(finished.exit_status, 0);
  // The first three lines are start-up's own attempt, which fails again without a message. The
  // rest comes from the command: it tries the same column, prints the database's error in place of
  // the statement, and carries on to create the table dropped above.
  EXPECT_EQ(after_filters_line(finished.out),
            "table `konsumens` already exists, skip\n"
            "add column `danaloka/models.Konsumens.Date_birth` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"date_birth\" date NOT NULL \n"
            "table `konsumens` already exists, skip\n"
            "add column `danaloka/models.Konsumens.Date_birth` for table `konsumens`\n"
            "    column \"date_birth\" of relation \"konsumens\" contains null values\n"
            "table `transaksis` already exists, skip\n"
            "create table `transaksi_details` \n");
}

// The table of the same name in `elsewhere` has only an `id`. Were it taken for the real one, the
// report would say it exists and list missing columns instead of creating it.
TEST_F(Startup, TablesInAnotherSchemaDoNotCount) {
  db_->must("CREATE SCHEMA elsewhere");
  db_->must("CREATE TABLE elsewhere.transaksis (id integer)");
  EXPECT_EQ(startup_output(), expected::created_all());
  // All ten columns are in the `public` table, so nothing was added to the other one.
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND "
                      "table_name = 'transaksis'")[0],
            "10");
}

TEST_F(Startup, AServerZoneThatDoesNotLoadIsReportedAndStartUpGoesOn) {
  // A database-level setting applies to sessions opened later, so it must be in place before the
  // binary connects. PostgreSQL accepts this POSIX form of a zone although it is not the name of
  // one.
  db_->must("ALTER DATABASE " + db_->name() + " SET timezone TO 'XYZ+3'");
  const auto finished = run_danaloka({"orm", "sqlall"}, db_->source());
  EXPECT_EQ(finished.exit_status, 0);
  const std::string out = after_filters_line(finished.out);
  // The time stamp and the reason for the failed load vary, so they are matched by pattern. The
  // line for the first created table must follow directly, which shows that start-up went on.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                R"(Detect DB timezone: XYZ\+3 [^\n]+\ncreate table `konsumens` \n)")))
      << out;
}

TEST(StartupWithoutDatabase, EndsWithStatus2BeforeTheBrokerIsContacted) {
  // Nothing is expected to listen on port 1, so the connection is refused at once; the timeout
  // bounds the wait if it is not.
  const std::string source = "host=127.0.0.1 port=1 user=nobody dbname=none sslmode=disable connect_timeout=5";
  const auto finished = run_danaloka({}, source);
  EXPECT_EQ(finished.exit_status, 2);
  const std::string out = after_filters_line(finished.out);
  // `[\s\S]*` lets the driver's error run over several lines, which `.` would not match. The
  // closing `$` requires the alias message to be the last thing printed.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                R"(register db Ping `default`, [^\n]*127\.0\.0\.1[\s\S]*\n)"
                                                R"(must have one register DataBase alias named `default`\n$)")))
      << out;
  EXPECT_NE(finished.err.find("trace:"), std::string::npos) << finished.err;
}

TEST(StartupWithoutDatabase, AMissingDatabaseIsRefusedLikeADownServer) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  // In a libpq connection string a later `dbname` overrides an earlier one, so the server and
  // login stay valid and only the database is missing.
  const std::string source = testing_support::env("DANALOKA_PG_ADMIN_SOURCE") + " dbname=orm_test_never_created";
  const auto finished = run_danaloka({"orm", "sqlall"}, source);
  EXPECT_EQ(finished.exit_status, 2);
  EXPECT_NE(finished.out.find("register db Ping `default`, "), std::string::npos);
  EXPECT_NE(finished.out.find("orm_test_never_created"), std::string::npos);
  EXPECT_NE(finished.out.find("\nmust have one register DataBase alias named `default`\n"), std::string::npos);
  // `sqlall` would print these statements, so their absence shows that the run ended before the
  // command was reached.
  EXPECT_EQ(finished.out.find("CREATE TABLE"), std::string::npos);
}

}  // namespace
