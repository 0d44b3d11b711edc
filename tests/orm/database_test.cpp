// Row access against a real PostgreSQL through the coroutines: writes, reads, the connection zone
// and raw query mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "orm/database_fixture.hpp"
#include "platform/json/json.hpp"
#include "platform/orm/orm.hpp"
#include "structs/structs.hpp"

namespace {

namespace orm = platform::orm;
using platform::CivilTime;
using platform::Time;

constexpr int32_t kJakarta = 7 * 3600;

class Rows : public testing_support::DatabaseTest {
 protected:
  // Inserts a consumer row by hand (the application never writes one itself).
  int64_t konsumen(const std::string& email, const std::string& date_birth) {
    auto ids = scratch_->must(
        "INSERT INTO konsumens (email, full_name, salary, date_birth, created_date, updated_date) VALUES ('" + email +
        "', 'Name of " + email + "', 5000, '" + date_birth + "', '2024-01-02 03:04:05.678+00', now()) RETURNING id");
    return ids.empty() ? 0 : std::stoll(ids[0]);
  }
};

TEST_F(Rows, InsertReturnsTheIdAndStampsBothTimes) {
  models::Transaksis first = transaksi(1, "K-1", 1000);
  const Time before = Time::now();
  auto id = insert(first);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(first.Id, 1);
  EXPECT_GE(first.Created_date, (Time{before.unix_seconds, 0, 0}));
  EXPECT_EQ(first.Created_date, first.Updated_date);

  // A stamp that is already set is kept.
  models::Transaksis second = transaksi(2, "K-2", 2000);
  second.Created_date = Time::from_civil({2020, 1, 2, 3, 4, 5, 0});
  ASSERT_EQ(insert(second).value(), 2);
  EXPECT_EQ(second.Created_date, Time::from_civil({2020, 1, 2, 3, 4, 5, 0}));

  platform::List<models::Transaksis> read;
  auto count = query_table("Transaksis", "id", int64_t{2}, read);
  ASSERT_TRUE(count.ok()) << count.error();
  ASSERT_EQ(*count, 1);
  const models::Transaksis& back = read->at(0);
  EXPECT_EQ(back.Id, 2);
  EXPECT_EQ(back.Transaksi.Id_konsumen, 2);
  EXPECT_EQ(back.Transaksi.No_kontrak, "K-2");
  EXPECT_EQ(back.Transaksi.Otr, 2000);
  EXPECT_EQ(back.Transaksi.Admin_fee, 50);
  EXPECT_EQ(back.Transaksi.Jml_cicilan, 12);
  EXPECT_EQ(back.Transaksi.Jml_bunga, 3);
  EXPECT_EQ(back.Transaksi.Nama_aset, "Motor");
  EXPECT_EQ(back.Created_date, second.Created_date);
  EXPECT_EQ(back.Updated_date, second.Updated_date);  // written with microseconds, read back equal
}

TEST_F(Rows, UpdateKeepsTheCreationTimeAndSetsTheUpdateTime) {
  models::Transaksis row = transaksi(1, "K-1", 1000);
  row.Created_date = Time::from_civil({2020, 1, 2, 3, 4, 5, 0});
  row.Updated_date = row.Created_date;
  ASSERT_TRUE(insert(row).ok());

  models::Transaksis change = transaksi(9, "K-9", 9000);
  change.Id = row.Id;  // the body of an update carries no stamps
  auto changed = update(change);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 1);
  EXPECT_GT(change.Updated_date, row.Updated_date);

  platform::List<models::Transaksis> read;
  ASSERT_EQ(query_table("transaksis", "Id", row.Id, read).value(), 1);
  EXPECT_EQ(read->at(0).Transaksi.No_kontrak, "K-9");
  EXPECT_EQ(read->at(0).Created_date, Time::from_civil({2020, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(read->at(0).Updated_date, change.Updated_date);

  change.Id = 0;  // an id no row has changes nothing
  EXPECT_EQ(update(change).value(), 0);
}

TEST_F(Rows, TheDatabaseRefusesWhatItsColumnsCannotHold) {
  models::Transaksis too_big = transaksi(1, "K-1", 3000000000);
  EXPECT_FALSE(insert(too_big).ok());
  models::Transaksis too_small = transaksi(1, "K-1", -2147483649);
  EXPECT_FALSE(insert(too_small).ok());
  models::Transaksis edge = transaksi(1, "K-1", 2147483647);
  EXPECT_TRUE(insert(edge).ok());
  edge.Transaksi.Admin_fee = 2147483648;
  EXPECT_FALSE(update(edge).ok());

  models::Konsumens no_birth_date;  // a zero time goes as NULL into a NOT NULL column
  no_birth_date.Konsumen.Email = "a@example.com";
  auto refused = insert(no_birth_date);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("date_birth"), std::string::npos) << refused.error();
  EXPECT_EQ(scratch_->must("SELECT count(*) FROM konsumens")[0], "0");
  EXPECT_EQ(scratch_->must("SELECT count(*) FROM transaksis")[0], "1");
}

TEST_F(Rows, QueriesFillListsByTheirRules) {
  platform::List<models::Transaksis> list;
  EXPECT_EQ(query_table("Transaksis", "id", int64_t{1}, list).value(), 0);
  EXPECT_FALSE(list.has_value());  // no row leaves a list never filled as it was

  list.emplace(2);  // two stale elements
  models::Transaksis row = transaksi(1, "K-1", 1);
  ASSERT_TRUE(insert(row).ok());
  EXPECT_EQ(query_table("Transaksis", "id", row.Id, list).value(), 1);
  ASSERT_EQ(list->size(), 1u);  // the first row cleared them
  EXPECT_EQ(list->at(0).Id, row.Id);

  EXPECT_FALSE(query_table("Nothings", "id", int64_t{1}, list).ok());
  EXPECT_FALSE(query_table("Transaksis", "nope", int64_t{1}, list).ok());
  platform::List<models::Konsumens> wrong_kind;
  EXPECT_FALSE(query_table("Transaksis", "id", int64_t{1}, wrong_kind).ok());
  // Outside input stays a value: it cannot change the statement.
  EXPECT_EQ(query_table("Transaksis", "no_kontrak", std::string("x' OR '1'='1"), list).value(), 0);
}

const char* kJoin =
    "Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi "
    "FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id";
const char* kDetails =
    "Select transaksi_details.* FROM transaksi_details join transaksis on transaksis.id = "
    "transaksi_details.id__transaksi";

TEST_F(Rows, WalkModeFillsNestedRecordsBySnakeCaseOfEachOwnFieldName) {
  const int64_t ani = konsumen("ani@example.com", "1990-05-17");
  const int64_t budi = konsumen("budi@example.com", "1985-01-01");
  models::Transaksis first = transaksi(ani, "K-1", 1000), second = transaksi(budi, "K-2", 2000);
  ASSERT_TRUE(insert(first).ok());
  ASSERT_TRUE(insert(second).ok());

  platform::List<structs::GetAllTransaksi> all;
  auto count = raw(std::string(kJoin) + " where konsumens.id = ?", {budi}, all);
  ASSERT_TRUE(count.ok()) << count.error();
  ASSERT_EQ(*count, 1);
  const structs::GetAllTransaksi& row = all->at(0);
  EXPECT_EQ(row.Data_transaksi.Id_transaksi, second.Id);
  EXPECT_EQ(row.Data_transaksi.Transaksi.Id_konsumen, budi);
  EXPECT_EQ(row.Data_transaksi.Transaksi.No_kontrak, "K-2");
  EXPECT_EQ(row.Data_transaksi.Transaksi.Otr, 2000);
  EXPECT_EQ(row.Data_transaksi.Transaksi.Nama_aset, "Motor");
  EXPECT_EQ(row.Data_konsumen.Konsumen_id, budi);
  EXPECT_EQ(row.Data_konsumen.Konsumen.Email, "budi@example.com");
  EXPECT_EQ(row.Data_konsumen.Konsumen.Full_name, "Name of budi@example.com");
  EXPECT_EQ(row.Data_konsumen.Konsumen.Salary, 5000);

  // A quoted alias keeps its capitals, and no field's snake case matches it.
  std::string quoted = kJoin;
  quoted.replace(quoted.find("as Id_transaksi"), 15, "as \"Id_transaksi\"");
  ASSERT_EQ(raw(quoted, {}, all).value(), 2);
  EXPECT_EQ(all->at(0).Data_transaksi.Id_transaksi, 0);
  EXPECT_NE(all->at(0).Data_transaksi.Transaksi.No_kontrak, "");
}

TEST_F(Rows, RowRecordModeMatchesColumnNamesExactly) {
  models::Transaksis parent = transaksi(1, "K-1", 1000);
  ASSERT_TRUE(insert(parent).ok());
  models::Transaksi_details detail;
  detail.Transaksi_detail.Id_Transaksi = parent.Id;
  detail.Transaksi_detail.Bulan = 3;
  detail.Transaksi_detail.Cicilan = 250;
  ASSERT_TRUE(insert(detail).ok());

  platform::List<models::Transaksi_details> details;
  ASSERT_EQ(raw(std::string(kDetails) + " where id_konsumen = ?", {int64_t{1}}, details).value(), 1);
  const models::Transaksi_details& back = details->at(0);
  EXPECT_EQ(back.Id, detail.Id);
  EXPECT_EQ(back.Transaksi_detail.Id_Transaksi, parent.Id);
  EXPECT_EQ(back.Transaksi_detail.Bulan, 3);
  EXPECT_EQ(back.Transaksi_detail.Cicilan, 250);
  EXPECT_EQ(back.Created_date, detail.Created_date);

  // id_transaksi is not the column id__transaksi; a label in capitals matches nothing either.
  ASSERT_EQ(raw("SELECT 5 AS id_transaksi, 6 AS \"Bulan\", 7 AS cicilan", {}, details).value(), 1);
  EXPECT_EQ(details->at(0).Transaksi_detail.Id_Transaksi, 0);
  EXPECT_EQ(details->at(0).Transaksi_detail.Bulan, 0);
  EXPECT_EQ(details->at(0).Transaksi_detail.Cicilan, 7);
}

TEST_F(Rows, TheLaterOfTwoEqualLabelsWinsAndValuesConvert) {
  platform::List<models::Transaksi_details> details;
  ASSERT_EQ(raw("SELECT 1 AS bulan, 2 AS bulan, NULL::int AS cicilan, '42' AS id", {}, details).value(), 1);
  EXPECT_EQ(details->at(0).Transaksi_detail.Bulan, 2);
  EXPECT_EQ(details->at(0).Transaksi_detail.Cicilan, 0);
  EXPECT_EQ(details->at(0).Id, 42);  // an integer read from text

  platform::List<models::KonsumensWIdKons> people;
  ASSERT_EQ(raw("SELECT 'a' AS email, 'b' AS email, 'x1' AS salary, 9000000000 AS konsumen_id", {}, people).value(), 1);
  EXPECT_EQ(people->at(0).Konsumen.Email, "b");
  EXPECT_EQ(people->at(0).Konsumen.Salary, 0);  // a text that is no number leaves zero
  EXPECT_EQ(people->at(0).Konsumen_id, 9000000000);
}

TEST_F(Rows, PlaceholdersAreRenumberedAndArgumentsSentAsValues) {
  platform::List<models::KonsumensWIdKons> people;
  ASSERT_EQ(raw("SELECT ?::text AS email, ?::bigint + ? AS salary, ?::text AS nik",
                {std::string("it's ? me"), int64_t{40}, int64_t{2}, std::string("")}, people)
                .value(),
            1);
  EXPECT_EQ(people->at(0).Konsumen.Email, "it's ? me");
  EXPECT_EQ(people->at(0).Konsumen.Salary, 42);
  EXPECT_EQ(people->at(0).Konsumen.Nik, "");

  EXPECT_FALSE(raw("SELECT ?", {}, people).ok());  // a mark without its argument
  EXPECT_FALSE(raw("SELEKT 1", {}, people).ok());
}

// --- the connection zone

class JakartaRows : public Rows {
 protected:
  void SetUp() override { open("Asia/Jakarta"); }
};

TEST_F(JakartaRows, DatesAndStampsComeBackAtTheZonesOffset) {
  EXPECT_EQ(db_->zone_name(), "Asia/Jakarta");
  konsumen("ani@example.com", "1990-05-17");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("ani@example.com"), read).value(), 1);
  const models::Konsumens& ani = read->at(0);
  // Midnight UTC of the stored date, seen from UTC+7: 1990-05-17T07:00:00+07:00.
  EXPECT_EQ(ani.Date_birth, Time::from_civil({1990, 5, 17}, 0));
  EXPECT_EQ(ani.Date_birth.offset_seconds, kJakarta);
  const CivilTime wall = ani.Date_birth.civil();
  EXPECT_EQ(wall.day, 17);
  EXPECT_EQ(wall.hour, 7);
  EXPECT_EQ(ani.Created_date, Time::from_civil({2024, 1, 2, 3, 4, 5, 678000000}, 0));
  EXPECT_EQ(ani.Created_date.offset_seconds, kJakarta);
  EXPECT_EQ(ani.Created_date.civil().hour, 10);
}

TEST_F(JakartaRows, ADateIsStoredAsItReadsInTheZone) {
  models::Konsumens row;
  row.Konsumen.Email = "late@example.com";
  // 20:00 UTC on the 16th is already the 17th in Jakarta.
  row.Date_birth = Time::from_civil({1990, 5, 16, 20, 0, 0, 0}, 0);
  ASSERT_TRUE(insert(row).ok());
  EXPECT_EQ(scratch_->must("SELECT date_birth::text FROM konsumens")[0], "1990-05-17");
  EXPECT_EQ(row.Created_date.offset_seconds, kJakarta);
  // The stamp is the same instant on the server, whatever zone it is shown in.
  EXPECT_EQ(scratch_->must("SELECT floor(extract(epoch from created_date))::bigint FROM konsumens")[0],
            std::to_string(row.Created_date.unix_seconds));
}

class UtcRows : public Rows {
 protected:
  void SetUp() override { open("UTC"); }
};

TEST_F(UtcRows, DatesComeBackAsMidnightUtc) {
  EXPECT_EQ(db_->zone_name(), "UTC");
  konsumen("ani@example.com", "1990-05-17");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("ani@example.com"), read).value(), 1);
  EXPECT_EQ(read->at(0).Date_birth, Time::from_civil({1990, 5, 17}, 0));
  EXPECT_EQ(read->at(0).Date_birth.offset_seconds, 0);
}

class WestRows : public Rows {
 protected:
  void SetUp() override { open("America/Sao_Paulo"); }
};

TEST_F(WestRows, WestOfUtcADateReadsAsTheEveningBefore) {
  konsumen("ani@example.com", "1990-05-17");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("ani@example.com"), read).value(), 1);
  const CivilTime wall = read->at(0).Date_birth.civil();
  EXPECT_EQ(read->at(0).Date_birth.offset_seconds, -3 * 3600);
  EXPECT_EQ(wall.day, 16);
  EXPECT_EQ(wall.hour, 21);
}

// --- years before 1, which the server writes with " BC"; in ISO numbering, which Time and the
// JSON text use, 1 BC is year 0.

TEST_F(UtcRows, TimesBeforeYearOneReadAsWhatTheyAre) {
  struct Case {
    std::string select;
    Time created;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"'0001-01-01 00:00:00+00 BC'::timestamptz", Time::from_civil({0, 1, 1}), "0000-01-01T00:00:00Z"},
      {"'0001-06-15 10:30:00.25+00 BC'::timestamptz", Time::from_civil({0, 6, 15, 10, 30, 0, 250000000}),
       "0000-06-15T10:30:00.25Z"},
      {"'0001-02-29 BC'::date", Time::from_civil({0, 2, 29}), "0000-02-29T00:00:00Z"},  // year 0 is a leap year
      {"'0001-12-31 BC'::date", Time::from_civil({0, 12, 31}), "0000-12-31T00:00:00Z"},
      {"'0001-12-31 23:59:59 BC'::timestamp", Time::from_civil({0, 12, 31, 23, 59, 59}), "0000-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    platform::List<models::Konsumens> read;
    ASSERT_EQ(raw("SELECT " + c.select + " AS created_date", {}, read).value(), 1) << c.select;
    const Time created = read->at(0).Created_date;
    EXPECT_FALSE(created.is_zero()) << c.select;
    EXPECT_EQ(created, c.created) << c.select;
    EXPECT_EQ(platform::json::format_time(created).value_or("unwritable"), c.json) << c.select;
  }
}

TEST_F(UtcRows, AStoredDateOfYearZeroIsShownNotUnset) {
  konsumen("old@example.com", "0001-01-01 BC");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("old@example.com"), read).value(), 1);
  EXPECT_EQ(read->at(0).Date_birth, Time::from_civil({0, 1, 1}));
  const auto json = platform::json::write(*read, platform::json::Layout::compact);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_NE(json->find(R"("Date_birth":"0000-01-01T00:00:00Z")"), std::string::npos) << *json;
}

TEST_F(UtcRows, AYearBeforeZeroIsReadButCannotBeWritten) {
  // The JSON writer's failure is what makes a handler's reply a 500: the record cannot be served.
  konsumen("older@example.com", "0002-12-31 BC");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("older@example.com"), read).value(), 1);
  EXPECT_EQ(read->at(0).Date_birth, Time::from_civil({-1, 12, 31}));
  const auto json = platform::json::write(*read, platform::json::Layout::compact);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

// --- a server zone that has no entry in the zone database: times go through the process's local
// zone, the one the log lines use (TZ here).

class UnknownZoneRows : public Rows {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    open("XYZ+3");
  }
  void TearDown() override {
    if (saved_zone_)
      ::setenv("TZ", saved_zone_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_zone_;
};

TEST_F(UnknownZoneRows, TimesAreConvertedThroughTheLocalZone) {
  EXPECT_EQ(db_->zone_name(), "Local");
  konsumen("ani@example.com", "1990-05-17");
  platform::List<models::Konsumens> read;
  ASSERT_EQ(query_table("Konsumens", "email", std::string("ani@example.com"), read).value(), 1);
  const models::Konsumens& ani = read->at(0);
  EXPECT_EQ(ani.Date_birth, Time::from_civil({1990, 5, 17}, 0));
  EXPECT_EQ(ani.Date_birth.offset_seconds, 9 * 3600);
  EXPECT_EQ(ani.Created_date.offset_seconds, 9 * 3600);
  EXPECT_EQ(ani.Created_date.civil().hour, 12);

  // A date is stored as it reads in the local zone: 20:00 UTC on the 16th is the 17th in Tokyo.
  models::Konsumens row;
  row.Konsumen.Email = "late@example.com";
  row.Date_birth = Time::from_civil({1990, 5, 16, 20, 0, 0, 0}, 0);
  ASSERT_TRUE(insert(row).ok());
  EXPECT_EQ(scratch_->must("SELECT date_birth::text FROM konsumens WHERE email = 'late@example.com'")[0], "1990-05-17");
}

}  // namespace
