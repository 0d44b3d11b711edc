// Start-up through the built binary: database registration, the schema synchronisation (tables,
// columns, indexes) and its report, and the end of start-up when the database cannot be reached.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "orm/binary_runs.hpp"
#include "orm/expected_schema.hpp"
#include "orm/scratch_database.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using testing_support::after_filters_line;
using testing_support::run_danaloka;
using testing_support::ScratchDatabase;

// Runs the built binary against a scratch database that starts empty and compares its printed
// report with what the database then holds. Most tests first bring the database into some state,
// often with one run of startup_output(), then change it by SQL and start the binary again. The
// second report shows what the synchronisation found and did, and queries through `db_` confirm
// it. Tests that need other arguments, settings or several processes at once start the binary
// themselves. The cases without a reachable database stand outside this fixture.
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
    // The last occurrence must end exactly at the end of the output, so anything printed after the
    // usage text fails the next check.
    const auto usage = out.rfind(expected::kCommandUsage);
    EXPECT_EQ(usage, out.size() - expected::kCommandUsage.size()) << out;
    // When the usage text is missing the whole output is returned, so that the caller's comparison
    // still shows what was printed.
    return usage == std::string::npos ? out : out.substr(0, usage);
  }

  // The names of the indexes of the public schema, in name order.
  std::string indexes() const {
    // string_agg over no rows gives NULL; coalesce turns that into an empty string.
    return db_->must("SELECT coalesce(string_agg(indexname, ',' ORDER BY indexname), '') FROM pg_indexes "
                     "WHERE schemaname = 'public'")[0];
  }

  std::unique_ptr<ScratchDatabase> db_;
};

// Both lists are compared with indexes() as one string, so the names must stay in the order in
// which its query sorts them.
const std::string kPrimaryKeys = "konsumens_pkey,transaksi_details_pkey,transaksis_pkey";
const std::string kAllIndexes =
    "konsumens_pkey,transaksi_details_id__transaksi,transaksi_details_pkey,transaksis_id_konsumen,transaksis_pkey";

TEST_F(Startup, CreatesTheThreeTablesAndTheirIndexesOnAnEmptyDatabaseAndPrintsEachStatement) {
  const std::string out = startup_output();
  EXPECT_EQ(out, expected::created_all());
  // A fixed number beside the generated text: it fails if the expected text and the program change
  // together.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 51);
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public'")[0], "28");
  EXPECT_EQ(indexes(), kAllIndexes);
}

TEST_F(Startup, WithSchemaIndexesOffTheSchemaAndItsTextsHoldThePrimaryKeysAlone) {
  const auto finished = run_danaloka({"orm", "sqlall"}, db_->source(), {{"SCHEMA_INDEXES", "off"}});
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  const std::string out = after_filters_line(finished.out);
  // Two texts follow one another here: the report of start-up creating the tables, then the
  // statements that `sqlall` prints. The setting must take the indexes out of both.
  EXPECT_EQ(out, expected::created_all(false) + expected::sql_all(false));
  // The `+ 1` keeps the newline that ends the report. If the marker were missing, npos + 1 would
  // wrap to 0, the report would be empty and the count below would fail.
  const std::string report = out.substr(0, out.find("\n-- ") + 1);  // before sqlall's first line
  // Two lines fewer than the 51 of a start that also makes the indexes.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 49);
  EXPECT_EQ(indexes(), kPrimaryKeys);
}

// The tables and rows that an earlier build, which made no index but the keys, left behind.
void fill_as_an_earlier_build(const ScratchDatabase& db) {
  // The tables are made by the binary itself with the index setting off. Status 2 is the normal
  // end of `orm help`.
  EXPECT_EQ(run_danaloka({"orm", "help"}, db.source(), {{"SCHEMA_INDEXES", "off"}}).exit_status, 2);
  // The remainders keep each reference within the rows that exist: `1 + i % 1000` runs from 1 to
  // 1000, with i = 999 giving 1000 and i = 1000 giving 1. Each id_konsumen thus occurs in five
  // transactions and each transaction has four details. These duplicates are what makes the unique
  // index build in a case below fail.
  db.must(
      "INSERT INTO konsumens (email, date_birth, created_date, updated_date) "
      "  SELECT 'k' || i || '@example.com', '1990-05-17', now(), now() FROM generate_series(1, 1000) i;"
      "INSERT INTO transaksis (id_konsumen, no_kontrak, created_date, updated_date) "
      "  SELECT 1 + i % 1000, 'K-' || i, now(), now() FROM generate_series(1, 5000) i;"
      "INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
      "  SELECT 1 + i % 5000, 1 + i % 12, 100, now(), now() FROM generate_series(1, 20000) i");
}

// Table transaksi_details comes last and gets its index in every case, so a failed build on
// transaksis must not stop the synchronisation.
const std::string kDetailsIndexAdded =
    "table `transaksi_details` already exists, skip\n"
    "create index `transaksi_details_id__transaksi` for table `transaksi_details`\n" +
    expected::indented(expected::kTransaksiDetailsIndex) + "\n";
const std::string kDropTransaksisIndex = "    DROP INDEX CONCURRENTLY IF EXISTS \"transaksis_id_konsumen\"\n";

TEST_F(Startup, AFilledDatabaseOfAnEarlierBuildGetsItsIndexesAtTheNextStart) {
  // Each case differs only in what happens to table transaksis; the lines for the other two tables
  // are the same throughout.
  struct Case {
    std::string what;
    std::string setup;            // on top of the earlier build's tables and rows
    std::string transaksis_part;  // what start-up prints for table transaksis
    std::string err;              // the start of standard error
    std::string indexes_after;
  };
  const std::string transaksis_exists =
      "table `transaksis` already exists, skip\n"
      "create index `transaksis_id_konsumen` for table `transaksis`\n";
  // The place of this statement tells the cases apart. A leftover invalid index is dropped before
  // the create, while the index of a build that has just failed is dropped after it.
  const std::string create_transaksis_index = expected::indented(expected::kTransaksisIndex) + "\n";
  // For the failing build the column is first turned into text, then row 7 gets 400 md5 texts of
  // 32 characters each, 12,800 characters in all, which is too long for a B-tree entry.
  const std::vector<Case> cases = {
      {"no index but the keys", "", transaksis_exists + create_transaksis_index, "", kAllIndexes},
      // A build cut short (here a unique one that met duplicates) leaves an invalid index behind.
      {"an invalid index left by a build cut short",
       "CREATE UNIQUE INDEX CONCURRENTLY transaksis_id_konsumen ON transaksis (id_konsumen)",
       transaksis_exists + kDropTransaksisIndex + create_transaksis_index, "", kAllIndexes},
      // A value too large for an index entry fails the build after its index was recorded.
      {"a build that fails",
       "ALTER TABLE transaksis ALTER COLUMN id_konsumen DROP DEFAULT, ALTER COLUMN id_konsumen TYPE text;"
       "UPDATE transaksis SET id_konsumen = (SELECT string_agg(md5(i::text), '') FROM generate_series(1, 400) i) "
       "WHERE id = 7",
       transaksis_exists + create_transaksis_index + kDropTransaksisIndex,
       "create index `transaksis_id_konsumen` for table `transaksis` failed: index row ",
       "konsumens_pkey,transaksi_details_id__transaksi,transaksi_details_pkey,transaksis_pkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a database of its own, because the previous one already has its indexes or a
    // changed column type.
    db_ = std::make_unique<ScratchDatabase>();
    fill_as_an_earlier_build(*db_);
    (void)db_->sql(c.setup);  // the unique build is meant to fail

    const auto finished = run_danaloka({"orm", "help"}, db_->source());
    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_EQ(after_filters_line(finished.out), "table `konsumens` already exists, skip\n" + c.transaksis_part +
                                                    kDetailsIndexAdded + expected::kCommandUsage);
    // rfind from position 0 is a test for a prefix. An empty `err` matches any text, so the line
    // count below is what proves that nothing was printed in those cases.
    EXPECT_EQ(finished.err.rfind(c.err, 0), 0u) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), c.err.empty() ? 0 : 1) << finished.err;
    EXPECT_EQ(indexes(), c.indexes_after);
    // A rebuilt index has the same name as the invalid one it replaces, so indexes() cannot tell
    // them apart. This query does: no index of the two transaction tables may be invalid, and none
    // but the primary keys may be unique.
    EXPECT_EQ(db_->must("SELECT count(*) FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid "
                        "WHERE c.relname LIKE 'transaksi%' AND (NOT x.indisvalid OR (x.indisunique AND NOT "
                        "x.indisprimary))")[0],
              "0");
    EXPECT_EQ(db_->must("SELECT count(*) FROM transaksi_details")[0], "20000");
    // Once they are there, a start finds them and says no more than before.
    if (c.err.empty()) EXPECT_EQ(startup_output(), expected::all_exist());
  }
}

TEST_F(Startup, OnACompleteDatabasePrintsThreeLinesAndGoesOnToTheWorker) {
  startup_output();
  db_->must("INSERT INTO transaksis (no_kontrak, created_date, updated_date) VALUES ('K-1', now(), now())");

  // Without "orm" start-up goes on past the synchronisation: to the broker (which here refuses,
  // ending with status 2) or, before the worker exists, into a wait that we end ourselves.
  testing_support::BrokerTrap broker;
  // The upper-case `ORM` is not taken as the command word, so this run goes the way of a start
  // without a command. The absent usage text below confirms it.
  testing_support::Process process(testing_support::danaloka_binary(),
                                   testing_support::danaloka_options({"ORM", "syncdb"}, db_->source(), broker));
  // This is the last line of the report, so once it has appeared the synchronisation output is
  // complete and the process can be killed.
  ASSERT_TRUE(process.wait_for_out("table `transaksi_details` already exists, skip\n", std::chrono::seconds(30)))
      << process.out();
  process.kill_now();
  const auto finished = process.wait();
  const std::string out = after_filters_line(finished.out);
  // Only the beginning is compared, because the process may have printed more before it was
  // killed. Its exit status is left unchecked for the same reason: it depends on how far the run
  // got.
  EXPECT_EQ(out.substr(0, expected::all_exist().size()), expected::all_exist());
  EXPECT_EQ(out.find("orm command usage"), std::string::npos);
  EXPECT_EQ(db_->must("SELECT no_kontrak FROM transaksis")[0], "K-1");
}

TEST_F(Startup, AddsMissingIntegerAndTextColumnsToFilledTables) {
  startup_output();
  // A filled table is the harder case: a new NOT NULL column needs a default to give the existing
  // row a value.
  db_->must(
      "INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.c', '1990-05-17', "
      "now(), now())");
  // Dropped as salary, then nik, but reported below as Nik, then Salary: the order of the report
  // does not follow the order of the drops.
  db_->must("ALTER TABLE konsumens DROP COLUMN salary, DROP COLUMN nik");
  // After the rename the expected column is missing, so start-up adds it; it does not recognise
  // the renamed one.
  db_->must("ALTER TABLE transaksi_details RENAME COLUMN id__transaksi TO id_transaksi");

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
  // Salary 0, an empty nik and the untouched email: the added columns took their defaults and the
  // old row was kept.
  EXPECT_EQ(db_->must("SELECT salary::text || '/' || nik || '/' || email FROM konsumens")[0], "0//a@b.c");
  // The old column is left as it was, beside the new one.
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_name = 'transaksi_details' "
                      "AND column_name IN ('id_transaksi', 'id__transaksi')")[0],
            "2");
  EXPECT_EQ(startup_output(), expected::all_exist());
}

TEST_F(Startup, ADateColumnRefusedByAFilledTableEndsTheSynchronisationSilently) {
  startup_output();
  db_->must(
      "INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.c', '1990-05-17', "
      "now(), now())");
  // Unlike the integer and text columns, this one is added without a default, so PostgreSQL
  // refuses it as NOT NULL while the table holds a row.
  db_->must("ALTER TABLE konsumens DROP COLUMN date_birth");
  // This table comes last in the order of synchronisation, so its absence after the start shows
  // that the run stopped at the failed column.
  db_->must("DROP TABLE transaksi_details");

  // The report breaks off after the statement. startup_output() also checks that standard error is
  // empty, so the refusal leaves no message at all.
  EXPECT_EQ(startup_output(),
            "table `konsumens` already exists, skip\n"
            "add column `danaloka/models.Konsumens.Date_birth` for table `konsumens`\n"
            "    ALTER TABLE \"konsumens\" ADD COLUMN \"date_birth\" date NOT NULL \n");
  EXPECT_TRUE(db_->must("SELECT 1 FROM information_schema.tables WHERE table_name = 'transaksi_details'").empty());

  // The command mode's syncdb goes on past failures and shows them.
  const auto finished = run_danaloka({"orm", "syncdb"}, db_->source());
  EXPECT_EQ(finished.exit_status, 0);
  // The first three lines are start-up stopping at the same column again. The rest is from
  // `syncdb`, which prints the server's error where the statement would stand, goes on to the
  // other tables and still ends with status 0.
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

TEST_F(Startup, ProcessesStartingTogetherBuildEachIndexOnce) {
  fill_as_an_earlier_build(*db_);
  // A transaction that wrote the table holds any build of its index up until it ends, so that the
  // other processes reach the index step while the first build is under way.
  std::unique_ptr<PGconn, decltype(&PQfinish)> writer(PQconnectdb(db_->source().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(writer.get()), CONNECTION_OK);
  // Returns an owning pointer. In the checks below the result is a temporary that lives until the
  // end of the full expression, long enough for PQresultStatus to read it.
  auto run = [&](const char* sql) { return std::unique_ptr<PGresult, decltype(&PQclear)>(PQexec(writer.get(), sql), &PQclear); };
  ASSERT_EQ(PQresultStatus(run("BEGIN").get()), PGRES_COMMAND_OK);
  // The transaction stays open from here to the COMMIT. CREATE INDEX CONCURRENTLY has to wait for
  // it, since it holds a write lock on the table.
  ASSERT_EQ(PQresultStatus(run("UPDATE transaksis SET otr = 1 WHERE id = 1").get()), PGRES_COMMAND_OK);

  testing_support::BrokerTrap broker;
  std::vector<std::unique_ptr<testing_support::Process>> processes;
  for (int i = 0; i < 3; ++i)
    processes.push_back(std::make_unique<testing_support::Process>(
        testing_support::danaloka_binary(), testing_support::danaloka_options({"orm", "help"}, db_->source(), broker)));
  // This line is printed just before the index step, so once all three have printed it they are at
  // that step or about to enter it.
  for (const auto& process : processes)
    ASSERT_TRUE(process->wait_for_out("table `transaksis` already exists, skip\n", std::chrono::seconds(60)))
        << process->out() << process->err();
  // Exactly one session may be waiting inside a build. The query does not count itself, because
  // its own text begins with SELECT.
  const bool build_waits = testing_support::wait_until(
      [&] {
        return db_->must("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND query LIKE 'CREATE INDEX CONCURRENTLY%' AND wait_event_type = 'Lock'")[0] == "1";
      },
      std::chrono::seconds(30));
  // Not an ASSERT, so that the COMMIT below still runs and releases the waiting build even when
  // this check fails.
  EXPECT_TRUE(build_waits);
  ASSERT_EQ(PQresultStatus(run("COMMIT").get()), PGRES_COMMAND_OK);

  // The outputs are joined because it does not matter which process builds an index, only that the
  // three together report each build once.
  std::string out;
  for (const auto& process : processes) {
    const auto finished = process->wait();
    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_EQ(finished.err, "");
    out += finished.out;
  }
  // The search starts again from the beginning for each name, and moves on by one character after
  // a hit so that the same line is not counted twice.
  for (const std::string name : {"transaksis_id_konsumen", "transaksi_details_id__transaksi"}) {
    std::string::size_type at = 0;
    int builds = 0;
    while ((at = out.find("create index `" + name + "`", at)) != std::string::npos) ++builds, ++at;
    EXPECT_EQ(builds, 1) << name << " in:\n" << out;
  }
  EXPECT_EQ(indexes(), kAllIndexes);
  EXPECT_EQ(db_->must("SELECT count(*) FROM pg_index WHERE NOT indisvalid")[0], "0");
}

TEST_F(Startup, TablesInAnotherSchemaDoNotCount) {
  db_->must("CREATE SCHEMA elsewhere");
  // Has the name of an expected table but only one column. If it counted, start-up would report
  // transaksis as existing instead of creating it.
  db_->must("CREATE TABLE elsewhere.transaksis (id integer)");
  EXPECT_EQ(startup_output(), expected::created_all());
  // The table in the public schema must have its full ten columns, not the single one of its
  // namesake.
  EXPECT_EQ(db_->must("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND "
                      "table_name = 'transaksis'")[0],
            "10");
}

TEST_F(Startup, AServerZoneThatDoesNotLoadIsReportedAndStartUpGoesOn) {
  // A database setting applies to sessions opened afterwards, so it takes effect when the binary
  // connects.
  db_->must("ALTER DATABASE " + db_->name() + " SET timezone TO 'XYZ+3'");
  const auto finished = run_danaloka({"orm", "sqlall"}, db_->source());
  EXPECT_EQ(finished.exit_status, 0);
  const std::string out = after_filters_line(finished.out);
  // The reason given for the zone is left open, as `[^\n]+`. The "create table" line right after
  // it shows that the synchronisation still ran.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                R"(Detect DB timezone: XYZ\+3 [^\n]+\ncreate table `konsumens` \n)")))
      << out;
}

TEST(StartupWithoutDatabase, EndsWithStatus2BeforeTheBrokerIsContacted) {
  // Nothing is expected to listen on port 1, so the connection is refused at once; the timeout
  // only limits the wait.
  const std::string source = "host=127.0.0.1 port=1 user=nobody dbname=none sslmode=disable connect_timeout=5";
  const auto finished = run_danaloka({}, source);
  EXPECT_EQ(finished.exit_status, 2);
  const std::string out = after_filters_line(finished.out);
  // `[\s\S]*` lets the connection error span several lines. The alias message must be the very
  // last line, so nothing else may be printed after it.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                R"(register db Ping `default`, [^\n]*127\.0\.0\.1[\s\S]*\n)"
                                                R"(must have one register DataBase alias named `default`\n$)")))
      << out;
  EXPECT_NE(finished.err.find("trace:"), std::string::npos) << finished.err;
}

TEST(StartupWithoutDatabase, AMissingDatabaseIsRefusedLikeADownServer) {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  const std::string source = testing_support::env("DANALOKA_PG_ADMIN_SOURCE") + " dbname=orm_test_never_created";
  const auto finished = run_danaloka({"orm", "sqlall"}, source);
  EXPECT_EQ(finished.exit_status, 2);
  EXPECT_NE(finished.out.find("register db Ping `default`, "), std::string::npos);
  EXPECT_NE(finished.out.find("orm_test_never_created"), std::string::npos);
  EXPECT_NE(finished.out.find("\nmust have one register DataBase alias named `default`\n"), std::string::npos);
  // `sqlall` would print its statements if it were reached, so their absence shows that start-up
  // ended before the command.
  EXPECT_EQ(finished.out.find("CREATE TABLE"), std::string::npos);
}

}  // namespace
