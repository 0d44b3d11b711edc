// A scratch database with the application's tables, opened through the ORM and started on two
// io threads, as main runs it; the coroutines are awaited from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "models/transaksi.hpp"
#include "support/io_threads.hpp"
#include "orm/registered_models.hpp"
#include "orm/scratch_database.hpp"
#include "platform/orm/orm.hpp"

namespace testing_support {

namespace orm = platform::orm;

class DatabaseTest : public ::testing::Test {
 protected:
  explicit DatabaseTest(int io_threads = 2) : io_(io_threads) {}
  void SetUp() override { open(""); }

  // `zone`, when given, becomes the scratch database's TimeZone setting.
  void open(const std::string& zone, const orm::PoolOptions& options = {.size = 4}) {
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    register_models_once();
    scratch_ = std::make_unique<ScratchDatabase>(zone);
    auto opened = orm::Database::open(scratch_->source(), options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = *opened;
    orm::SyncOptions quiet;
    quiet.report = false;
    const platform::Status synced = orm::synchronise(*db_, quiet);  // blocking, before the start
    ASSERT_TRUE(synced.ok()) << synced.error();
    db_->start(io_.executor());
  }

  template <class T>
  platform::Result<int64_t> insert(T& row) {
    return io_.run(db_->insert(row));
  }
  template <class T>
  platform::Result<int64_t> update(T& row) {
    return io_.run(db_->update(row));
  }
  template <class T>
  platform::Result<int64_t> query_table(std::string table, std::string column, orm::Value value,
                                        platform::List<T>& rows) {
    return io_.run(db_->query_table(std::move(table), std::move(column), std::move(value), rows));
  }
  template <class T>
  platform::Result<int64_t> raw(std::string sql, std::vector<orm::Value> args, platform::List<T>& rows) {
    return io_.run(db_->raw(std::move(sql), std::move(args), rows));
  }
  platform::Result<orm::Table> query(std::string sql, std::vector<orm::Value> args = {}) {
    return io_.run(db_->query(std::move(sql), std::move(args)));
  }
  // The first column of the first row of a query through the pool; "" when it failed.
  std::string first(std::string sql, std::vector<orm::Value> args = {}) {
    auto result = query(sql, std::move(args));
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error();
    if (!result || result->rows.empty() || result->rows[0].empty()) return "";
    return result->rows[0][0].text;
  }

  static models::Transaksis transaksi(int64_t konsumen, std::string kontrak, int64_t otr) {
    models::Transaksis row;
    row.Transaksi.Id_konsumen = konsumen;
    row.Transaksi.No_kontrak = std::move(kontrak);
    row.Transaksi.Otr = otr;
    row.Transaksi.Admin_fee = 50;
    row.Transaksi.Jml_cicilan = 12;
    row.Transaksi.Jml_bunga = 3;
    row.Transaksi.Nama_aset = "Motor";
    return row;
  }

  IoThreads io_;
  std::unique_ptr<ScratchDatabase> scratch_;
  std::shared_ptr<orm::Database> db_;
};

}  // namespace testing_support
