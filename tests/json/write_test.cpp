// The bytes the JSON writer produces for the system's records and values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace {

using platform::Time;
using platform::json::Layout;
using platform::json::write;

// The whole text is compared, so any change to the writer's wording fails the tests that use it.
// It is worded as Go's encoding/json words the same failure.
constexpr std::string_view kYearError =
    "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
    "range [0,9999]";

// Returns a value, so it can't use ASSERT_TRUE, which returns void from its function. A failed
// write is therefore recorded with EXPECT_TRUE and gives an empty string, and the result is
// dereferenced only when the write succeeded.
template <class T>
std::string compact(const T& value) {
  auto written = write(value, Layout::compact);
  EXPECT_TRUE(written.ok()) << written.error();
  return written.ok() ? *written : std::string();
}

// Handles a failed write as compact() does; only the layout differs.
template <class T>
std::string indented(const T& value) {
  auto written = write(value, Layout::indented);
  EXPECT_TRUE(written.ok()) << written.error();
  return written.ok() ? *written : std::string();
}

// The fields are the wall clock at the given offset, not UTC, and the offset is in seconds east of
// UTC: 7 * 3600 is written as +07:00, and the default 0 as Z.
Time at(int64_t year, int month, int day, int hour, int minute, int second, int nanos = 0, int32_t offset = 0) {
  return Time::from_civil({year, month, day, hour, minute, second, nanos}, offset);
}

TEST(JsonWrite, ZeroValuedConsumerRowHasAllTwelveKeys) {
  // Only Id is set, so the expected text shows that empty strings, zero numbers and unset times
  // are written out rather than left out. An unset time is the first instant of year 1.
  models::Konsumens row;
  row.Id = 7;
  EXPECT_EQ(compact(row), R"({"Id":7,"Email":"","Nik":"","Full_name":"","Legal_name":"","Place_birth":"",)"
                          R"("Salary":0,"Foto_ktp":"","Foto_selfie":"","Date_birth":"0001-01-01T00:00:00Z",)"
                          R"("Created_date":"0001-01-01T00:00:00Z","Updated_date":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWrite, EmbeddedPartsGiveTheirKeysInPlace) {
  // The fields of the Konsumen member appear beside Date_birth, with no "Konsumen" key around
  // them. Date_birth is text here, so "1990-5-17" comes out as it went in, without padding to two
  // digits.
  structs::GetKonsumen request;
  request.Konsumen.Email = "a@b.id";
  request.Konsumen.Salary = -5;
  request.Date_birth = "1990-5-17";
  EXPECT_EQ(compact(request), R"({"Email":"a@b.id","Nik":"","Full_name":"","Legal_name":"","Place_birth":"",)"
                              R"("Salary":-5,"Foto_ktp":"","Foto_selfie":"","Date_birth":"1990-5-17"})");

  // The embedded part comes between the row's own keys, where the member stands, and 08:30 at
  // +07:00 is written as that wall clock, not converted to 01:30 UTC.
  models::Transaksi_details detail;
  detail.Id = 3;
  detail.Transaksi_detail.Id_Transaksi = 9;
  detail.Transaksi_detail.Bulan = 2;
  detail.Transaksi_detail.Cicilan = 150000;
  detail.Created_date = at(2024, 3, 1, 8, 30, 0, 0, 7 * 3600);
  EXPECT_EQ(compact(detail), R"({"Id":3,"Id_Transaksi":9,"Bulan":2,"Cicilan":150000,)"
                             R"("Created_date":"2024-03-01T08:30:00+07:00","Updated_date":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWrite, JoinRowNestsBothSidesUnderTheirFieldNames) {
  // Two kinds of nesting meet here: Data_transaksi and Data_konsumen become objects of their own,
  // while the Transaksi and Konsumen parts inside them are flattened into those objects.
  structs::GetAllTransaksi row;
  row.Data_transaksi.Id_transaksi = 4;
  row.Data_transaksi.Transaksi.Id_konsumen = 2;
  row.Data_transaksi.Transaksi.No_kontrak = "K-1";
  row.Data_konsumen.Konsumen_id = 2;
  row.Data_konsumen.Konsumen.Full_name = "Budi";
  EXPECT_EQ(compact(row), R"({"Data_transaksi":{"Id_transaksi":4,"Id_konsumen":2,"No_kontrak":"K-1","Otr":0,)"
                          R"("Admin_fee":0,"Jml_cicilan":0,"Jml_bunga":0,"Nama_aset":""},)"
                          R"("Data_konsumen":{"Konsumen_id":2,"Email":"","Nik":"","Full_name":"Budi",)"
                          R"("Legal_name":"","Place_birth":"","Salary":0,"Foto_ktp":"","Foto_selfie":""}})");
}

TEST(JsonWrite, ListNeverFilledIsNullAndFilledEmptyListIsEmptyArray) {
  structs::GetTransaksiDetails reply;
  EXPECT_EQ(compact(reply), R"({"Transaksis":null,"Transaksi_details":null})");
  // Emplacing without arguments makes the list present but empty, which turns its null into [];
  // the other list is untouched and stays null.
  reply.Transaksis.emplace();
  EXPECT_EQ(compact(reply), R"({"Transaksis":[],"Transaksi_details":null})");
  // An empty list stays on one line even in the indented layout.
  EXPECT_EQ(indented(reply), "{\n  \"Transaksis\": [],\n  \"Transaksi_details\": null\n}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"<b>", R"("\u003cb\u003e")"},
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // cut-off sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xc3", R"("\ufffd")"},                                // cut off at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(c.text), c.json) << "text: " << c.text;
  }
}

TEST(JsonWrite, Scalars) {
  EXPECT_EQ(compact(int64_t{0}), "0");
  // The minimum has no positive counterpart in int64_t, so a writer that negated it before
  // printing digits would overflow.
  EXPECT_EQ(compact(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(compact(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(compact(nullptr), "null");
  EXPECT_EQ(compact(std::monostate{}), "null");
  // A lone string gets neither indentation nor a trailing newline.
  EXPECT_EQ(indented(std::string("Successfully insert data")), R"("Successfully insert data")");
  // A plain vector can't be absent, so when empty it is [] and not null.
  EXPECT_EQ(compact(std::vector<models::Transaksi_detail>{}), "[]");
}

TEST(JsonWrite, TimeForms) {
  struct Case {
    Time time;
    std::string json;
  };
  // The fraction loses its trailing zeros and vanishes when zero: 500,000,000 ns gives .5, 1,000
  // ns gives .000001 and 10 ns gives .00000001. For the year limits, 9999-12-31 23:00 at -02:00 is
  // already 01:00 on 1 January 10000 in UTC, yet it must be written.
  const std::vector<Case> cases = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {at(2024, 1, 2, 3, 4, 5), R"("2024-01-02T03:04:05Z")"},
      {at(2024, 1, 2, 3, 4, 5, 500'000'000), R"("2024-01-02T03:04:05.5Z")"},
      {at(2024, 1, 2, 3, 4, 5, 1'000), R"("2024-01-02T03:04:05.000001Z")"},
      {at(2024, 1, 2, 3, 4, 5, 123'456'789), R"("2024-01-02T03:04:05.123456789Z")"},
      {at(2024, 1, 2, 3, 4, 5, 10, 7 * 3600), R"("2024-01-02T03:04:05.00000001+07:00")"},
      {at(1969, 12, 31, 23, 59, 59, 0, -(3 * 3600 + 30 * 60)), R"("1969-12-31T23:59:59-03:30")"},
      // The wall clock at the time's own offset decides, not UTC.
      {at(2024, 6, 1, 0, 0, 0).at_offset(-5 * 3600), R"("2024-05-31T19:00:00-05:00")"},
      // The year is checked at the offset: these lie outside 0..9999 in UTC only.
      {at(9999, 12, 31, 23, 0, 0, 0, -2 * 3600), R"("9999-12-31T23:00:00-02:00")"},
      {at(0, 1, 1, 0, 0, 0, 0, 3600), R"("0000-01-01T00:00:00+01:00")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(c.time), c.json);
  }
}

TEST(JsonWrite, TimeOutsideTheWritableRangeFailsTheWholeWrite) {
  models::Transaksis row;
  // One bad field is enough: the other fields are writable, but the result is an error with no
  // partial text.
  row.Updated_date = at(10000, 1, 1, 0, 0, 0);
  auto written = write(row, Layout::indented);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kYearError);

  // Deep inside a list as well, and for a year before 0 at the time's offset (UTC: year 0).
  structs::GetTransaksiDetails reply;
  // The first of the two elements keeps its writable default times, so the failure comes only
  // after output for the list has begun.
  reply.Transaksi_details.emplace(2);
  (*reply.Transaksi_details)[1].Created_date = at(-1, 12, 31, 23, 30, 0, 0, -3600);
  written = write(reply, Layout::compact);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kYearError);

  // The largest int64_t stands beside an offset of 3600; adding the two in plain 64-bit arithmetic
  // would overflow, but the year error is still expected.
  EXPECT_EQ(write(Time{INT64_MAX, 0, 3600}, Layout::compact).error(), kYearError);

  // An offset of 86,400 seconds is hour 24, one past the limit. The year is still 2024, so the
  // zone error is reported, and it comes from the write, not from at_offset.
  Time far_zone = at(2024, 1, 1, 0, 0, 0).at_offset(24 * 3600);
  EXPECT_EQ(write(far_zone, Layout::compact).error(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour "
            "outside of range [0,23]");
}

// The appending form writes the same bytes after what the buffer holds, and leaves the buffer as
// it was when the value cannot be written.
TEST(JsonWrite, AppendsToTheCallersBuffer) {
  structs::GetTransaksiDetails reply;
  reply.Transaksis.emplace(1);
  reply.Transaksi_details.emplace();
  for (const Layout layout : {Layout::compact, Layout::indented}) {
    std::string out = "before|";
    ASSERT_TRUE(write(out, reply, layout));
    // Comparing with the returning form ties both forms together and shows that indentation
    // doesn't depend on the text already in the buffer.
    EXPECT_EQ(out, "before|" + *write(reply, layout));
  }

  // The first time is written before the second fails.
  const std::vector<Time> times = {at(2024, 1, 1, 0, 0, 0), at(10000, 1, 1, 0, 0, 0)};
  for (const Layout layout : {Layout::compact, Layout::indented}) {
    std::string out = "before|";
    const platform::Status written = write(out, times, layout);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kYearError);
    // If the writer merely stopped at the failure, the opening bracket and the first time would
    // still be here after the prefix.
    EXPECT_EQ(out, "before|");
  }
}

TEST(JsonWrite, IndentedLayout) {
  structs::GetTransaksiDetails reply;
  reply.Transaksis.emplace(1);
  reply.Transaksi_details.emplace();
  models::Transaksi_details detail;
  detail.Id = 1;
  detail.Transaksi_detail.Id_Transaksi = 2;
  reply.Transaksi_details->push_back(detail);
  (*reply.Transaksis)[0].Data_konsumen.Konsumen.Full_name = "a, {b}: [c] \"d\"";
  // The name holds braces, brackets, a colon, a comma and quotes, so layout that reacted to such
  // characters inside strings would break the line. Each level adds two spaces; an embedded part
  // adds none, so Id_Transaksi lines up with Id.
  EXPECT_EQ(indented(reply), R"({
  "Transaksis": [
    {
      "Data_transaksi": {
        "Id_transaksi": 0,
        "Id_konsumen": 0,
        "No_kontrak": "",
        "Otr": 0,
        "Admin_fee": 0,
        "Jml_cicilan": 0,
        "Jml_bunga": 0,
        "Nama_aset": ""
      },
      "Data_konsumen": {
        "Konsumen_id": 0,
        "Email": "",
        "Nik": "",
        "Full_name": "a, {b}: [c] \"d\"",
        "Legal_name": "",
        "Place_birth": "",
        "Salary": 0,
        "Foto_ktp": "",
        "Foto_selfie": ""
      }
    }
  ],
  "Transaksi_details": [
    {
      "Id": 1,
      "Id_Transaksi": 2,
      "Bulan": 0,
      "Cicilan": 0,
      "Created_date": "0001-01-01T00:00:00Z",
      "Updated_date": "0001-01-01T00:00:00Z"
    }
  ]
})");
  EXPECT_EQ(indented(std::vector<models::Transaksi_detail>{}), "[]");
  // Two default elements show the comma and line break between objects. Written on its own, this
  // type has just three keys; Id and the dates belong to the row that embeds it.
  EXPECT_EQ(indented(std::vector<models::Transaksi_detail>(2)),
            "[\n  {\n    \"Id_Transaksi\": 0,\n    \"Bulan\": 0,\n    \"Cicilan\": 0\n  },\n"
            "  {\n    \"Id_Transaksi\": 0,\n    \"Bulan\": 0,\n    \"Cicilan\": 0\n  }\n]");
}

}  // namespace
