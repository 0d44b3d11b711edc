// The streamed pieces of a reply, joined, are byte for byte what the JSON writer gives for the whole
// reply: for every list length, every reply record and both layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace {

using platform::Time;
using platform::json::ArrayWriter;
using platform::json::Layout;
using platform::json::ListsWriter;
using platform::json::write;

constexpr Layout kLayouts[] = {Layout::compact, Layout::indented};
// Zero elements has its own form, one needs no separator, and two and three do. 57 is larger than
// each value table below, so the indices wrap around.
constexpr size_t kLengths[] = {0, 1, 2, 3, 57};

// Both the whole write and the streamed append must give exactly this text.
constexpr std::string_view kYearError =
    "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
    "range [0,9999]";

std::string layout_name(Layout layout) { return layout == Layout::compact ? "compact" : "indented"; }

// The offset is in seconds, so 7 * 3600 is seven hours, and nanos is the full nanosecond count, so
// 10 means ten nanoseconds.
Time at(int64_t year, int month, int day, int hour, int minute, int second, int nanos = 0, int32_t offset = 0) {
  return Time::from_civil({year, month, day, hour, minute, second, nanos}, offset);
}

// Edge values; a record takes the value at its own index (with a stride per field), so a list
// of a few records already mixes them.
const std::vector<std::string> kTexts = {
    "",
    "Siti Aminah",
    "<b>Tom & Jerry</b>",
    "a, {b}: [c] \"d\" \\ e",
    "Sîti Nurhalizа \xe2\x82\xac \xf0\x9f\x98\x80",
    "line\nbreak\ttab\r\x01\x1f",
    "\xe2\x80\xa8|\xe2\x80\xa9",
    "broken \xff\xc3 bytes \xed\xa0\x80",
    "   ",
};
// The values on both sides of 2^31 would expose a narrowing to 32 bits, and the last two are the
// int64 limits.
const std::vector<int64_t> kInts = {
    0, 1, -1, 2147483647, 2147483648, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
};
// Each of these must be encodable, since the whole write is expected to succeed. Years 0 and 9999
// are the ends of the range the writer accepts.
const std::vector<Time> kTimes = {
    Time{},
    at(2024, 3, 1, 8, 30, 0, 0, 7 * 3600),
    at(2024, 1, 2, 3, 4, 5, 123'456'789),
    at(1969, 12, 31, 23, 59, 59, 10, -(3 * 3600 + 30 * 60)),
    at(9999, 12, 31, 23, 59, 59, 999'999'999),
    at(0, 1, 1, 0, 0, 0, 0, 3600),
};

// The stride / 2 shift makes fields differ already at index 0: with nine texts, stride 2 starts at
// entry 1 and stride 8 at entry 4. A stride sharing a factor with the table size reaches only part
// of it: stride 3 over nine texts gives 1, 4, 7, then 1 again. The table must not be empty, as its
// size is the divisor.
template <class T>
const T& pick(const std::vector<T>& values, size_t index, size_t stride) {
  return values[(index * stride + stride / 2) % values.size()];
}

// For i = 0 this gives an empty Email, "Siti Aminah" as Nik and the text with markup as
// Legal_name, so one record already mixes plain and escaped text.
models::Konsumen konsumen_data(size_t i) {
  models::Konsumen k;
  k.Email = pick(kTexts, i, 1);
  k.Nik = pick(kTexts, i, 2);
  k.Full_name = pick(kTexts, i, 3);
  k.Legal_name = pick(kTexts, i, 4);
  k.Place_birth = pick(kTexts, i, 5);
  k.Salary = pick(kInts, i, 1);
  k.Foto_ktp = pick(kTexts, i, 7);
  k.Foto_selfie = pick(kTexts, i, 8);
  return k;
}

// For i = 0, Id_konsumen is 1, Admin_fee is -1 and Jml_bunga is 2147483647.
models::Transaksi transaksi_data(size_t i) {
  models::Transaksi t;
  t.Id_konsumen = pick(kInts, i, 2);
  t.No_kontrak = pick(kTexts, i, 3);
  t.Otr = pick(kInts, i, 3);
  t.Admin_fee = pick(kInts, i, 4);
  t.Jml_cicilan = pick(kInts, i, 5);
  t.Jml_bunga = pick(kInts, i, 6);
  t.Nama_aset = pick(kTexts, i, 1);
  return t;
}

// Id simply counts from 1, so a row lost, repeated or out of place is easy to spot in a mismatch.
models::Konsumens konsumens(size_t i) {
  models::Konsumens row;
  row.Id = static_cast<int64_t>(i) + 1;
  row.Konsumen = konsumen_data(i);
  row.Date_birth = pick(kTimes, i, 1);
  row.Created_date = pick(kTimes, i, 2);
  row.Updated_date = pick(kTimes, i, 5);
  return row;
}

// The consumer id repeats the one in the transaction, so the two halves agree as in a real join.
// The consumer data is taken at i + 1 to keep its texts out of step with the transaction's.
structs::GetAllTransaksi joined(size_t i) {
  structs::GetAllTransaksi row;
  row.Data_transaksi.Id_transaksi = pick(kInts, i, 4);
  row.Data_transaksi.Transaksi = transaksi_data(i);
  row.Data_konsumen.Konsumen_id = row.Data_transaksi.Transaksi.Id_konsumen;
  row.Data_konsumen.Konsumen = konsumen_data(i + 1);
  return row;
}

// Cicilan uses stride 6 over seven integers, so it walks the table backwards from entry 3 while Id
// walks it forwards.
models::Transaksi_details detail(size_t i) {
  models::Transaksi_details row;
  row.Id = pick(kInts, i, 1);
  row.Transaksi_detail.Id_Transaksi = pick(kInts, i, 2);
  row.Transaksi_detail.Bulan = pick(kInts, i, 3);
  row.Transaksi_detail.Cicilan = pick(kInts, i, 6);
  row.Created_date = pick(kTimes, i, 1);
  row.Updated_date = pick(kTimes, i, 3);
  return row;
}

// The start index shifts which values appear: count 2 and first 3 give make(3) and make(4).
template <class T>
std::vector<T> records(T (*make)(size_t), size_t count, size_t first = 0) {
  std::vector<T> list;
  for (size_t i = 0; i < count; ++i) list.push_back(make(first + i));
  return list;
}

// On failure the returned marker is not JSON, so the caller's comparison fails as well.
std::string whole(const auto& value, Layout layout) {
  auto written = write(value, layout);
  EXPECT_TRUE(written.ok()) << written.error();
  return written.ok() ? *written : std::string("<write failed>");
}

// Each piece goes to a buffer of its own, as if every piece were sent at once: no piece may rely
// on what an earlier one left in the buffer.
class Pieces {
 public:
  // Adding a piece may move the earlier ones, so the reference is good only until the next call.
  // Callers hand it straight to one write and do not keep it.
  std::string& next() { return pieces_.emplace_back(); }
  std::string joined() const {
    std::string all;
    for (const std::string& piece : pieces_) all += piece;
    return all;
  }

 private:
  std::vector<std::string> pieces_;
};

// ASSERT_TRUE leaves only this function, which must return void for that. The caller carries on,
// and the shortened output then fails its comparison too.
template <class T>
void stream_elements(ArrayWriter<T>& array, const std::vector<T>& list, Pieces& pieces) {
  for (const T& element : list) {
    const platform::Status appended = array.append(pieces.next(), element);
    ASSERT_TRUE(appended.ok()) << appended.error();
  }
}

// Open and close are called for an empty list as well. Since each call writes to a fresh string,
// the separator before an element must come from the ArrayWriter's own state, not from looking at
// the text so far.
template <class T>
std::string streamed_array(const std::vector<T>& list, Layout layout) {
  Pieces pieces;
  ArrayWriter<T> array(layout);
  array.open(pieces.next());
  stream_elements(array, list, pieces);
  EXPECT_EQ(array.size(), list.size());
  array.close(pieces.next());
  return pieces.joined();
}

// Both lists of the reply must be present, as they are dereferenced unchecked. Members are
// streamed in declaration order, each closed before the next is opened. The string return type
// rules out ASSERT, so a refused member is reported and gives empty text.
std::string streamed_details(const structs::GetTransaksiDetails& reply, Layout layout) {
  Pieces pieces;
  ListsWriter<structs::GetTransaksiDetails> object(layout);
  object.open(pieces.next());

  auto transaksis = object.member(pieces.next(), &structs::GetTransaksiDetails::Transaksis);
  EXPECT_TRUE(transaksis.ok()) << transaksis.error();
  if (!transaksis.ok()) return {};
  stream_elements(*transaksis, *reply.Transaksis, pieces);
  transaksis->close(pieces.next());

  auto details = object.member(pieces.next(), &structs::GetTransaksiDetails::Transaksi_details);
  EXPECT_TRUE(details.ok()) << details.error();
  if (!details.ok()) return {};
  stream_elements(*details, *reply.Transaksi_details, pieces);
  details->close(pieces.next());

  // Closing the object can fail, unlike closing an array, because it is refused while members are
  // still to be streamed.
  const platform::Status closed = object.close(pieces.next());
  EXPECT_TRUE(closed.ok()) << closed.error();
  return pieces.joined();
}

template <class T>
void expect_streamed_arrays_equal_whole_writes(T (*make)(size_t)) {
  for (const Layout layout : kLayouts) {
    for (const size_t length : kLengths) {
      const std::vector<T> list = records(make, length);
      EXPECT_EQ(streamed_array(list, layout), whole(list, layout))
          << length << " records, " << layout_name(layout) << " layout";
    }
  }
}

TEST(JsonStream, ConsumerRowsStreamAsTheWholeListWrites) { expect_streamed_arrays_equal_whole_writes(konsumens); }

TEST(JsonStream, JoinedTransactionRowsStreamAsTheWholeListWrites) { expect_streamed_arrays_equal_whole_writes(joined); }

TEST(JsonStream, InstalmentRowsStreamAsTheWholeListWrites) { expect_streamed_arrays_equal_whole_writes(detail); }

// Each pair of lengths is tried in both layouts, 2 * 5 * 5 = 50 replies, so an empty list occurs
// before, after and beside a filled one. The start indices 3 and 5 give the two lists different
// values.
TEST(JsonStream, InstalmentListingStreamsAsTheWholeRecordWrites) {
  for (const Layout layout : kLayouts) {
    for (const size_t transaksis : kLengths) {
      for (const size_t details : kLengths) {
        structs::GetTransaksiDetails reply;
        reply.Transaksis = records(joined, transaksis, 3);
        reply.Transaksi_details = records(detail, details, 5);
        EXPECT_EQ(streamed_details(reply, layout), whole(reply, layout))
            << transaksis << " transactions, " << details << " instalments, " << layout_name(layout) << " layout";
      }
    }
  }
}

TEST(JsonStream, IndentedPiecesHaveTheReplyShape) {
  // One spelled-out case, so that a fault shared by the writer and the streaming shows too.
  structs::GetTransaksiDetails reply;
  // The first list is present but empty and must show as [], while the second holds one default
  // record.
  reply.Transaksis.emplace();
  reply.Transaksi_details.emplace(1);
  EXPECT_EQ(streamed_details(reply, Layout::indented),
            "{\n  \"Transaksis\": [],\n  \"Transaksi_details\": [\n    {\n      \"Id\": 0,\n"
            "      \"Id_Transaksi\": 0,\n      \"Bulan\": 0,\n      \"Cicilan\": 0,\n"
            "      \"Created_date\": \"0001-01-01T00:00:00Z\",\n      \"Updated_date\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n  ]\n}");
  EXPECT_EQ(streamed_array(records(detail, 0), Layout::compact), "[]");
  // Elements need not be records: plain integers take the same separators and indentation.
  EXPECT_EQ(streamed_array(std::vector<int64_t>{1, -2}, Layout::indented), "[\n  1,\n  -2\n]");
}

TEST(JsonStream, ElementThatCannotBeEncodedFailsAsTheWholeWriteAndLeavesTheBufferAsItWas) {
  struct Case {
    std::string name;
    Time time;
  };
  const std::vector<Case> cases = {
      {"year before 0", at(-1, 12, 31, 23, 30, 0, 0, -3600)},
      {"year after 9999", at(10000, 1, 1, 0, 0, 0)},
  };
  for (const Layout layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + layout_name(layout) + " layout");
      std::vector<models::Konsumens> list = records(konsumens, 3);
      // The bad time goes into the middle element, so the failing append comes after a good one,
      // where a separator is due as well as the element.
      list[1].Updated_date = c.time;
      // The whole write has to fail first, as its message is the one the append must repeat.
      auto written = write(list, layout);
      ASSERT_FALSE(written.ok());

      ArrayWriter<models::Konsumens> array(layout);
      std::string out;
      array.open(out);
      ASSERT_TRUE(array.append(out, list[0]).ok());
      const std::string before = out;
      const platform::Status failed = array.append(out, list[1]);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error(), written.error());
      EXPECT_EQ(failed.error(), kYearError);
      // Neither the separator nor the fields encoded before the bad time may stay behind in the
      // buffer.
      EXPECT_EQ(out, before);
      // Only elements actually written are counted.
      EXPECT_EQ(array.size(), 1u);

      // The writer stays usable: what follows is the list without the element that failed.
      ASSERT_TRUE(array.append(out, list[2]).ok());
      array.close(out);
      // The separator between the two good elements must appear exactly once, so the failed append
      // may neither leave one behind nor make the next append skip its own.
      EXPECT_EQ(out, whole(std::vector<models::Konsumens>{list[0], list[2]}, layout));
    }
  }
}

TEST(JsonStream, MembersOutOfDeclarationOrderAreRefusedWithNothingWritten) {
  for (const Layout layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    ListsWriter<structs::GetTransaksiDetails> object(layout);
    std::string out;
    object.open(out);

    // Transaksis is declared first, so asking for the second list now is refused, and not even a
    // line break is added after the brace in the indented layout.
    auto early = object.member(out, &structs::GetTransaksiDetails::Transaksi_details);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), "json: member Transaksi_details streamed out of order");
    EXPECT_EQ(out, "{");

    // No member has been streamed yet, so the object cannot be closed and the brace stays open.
    const platform::Status unfinished = object.close(out);
    ASSERT_FALSE(unfinished.ok());
    EXPECT_EQ(out, "{");

    // The two refusals did not spoil the writer: the member whose turn it is is still accepted.
    // Closing it without elements gives an empty list.
    auto transaksis = object.member(out, &structs::GetTransaksiDetails::Transaksis);
    ASSERT_TRUE(transaksis.ok()) << transaksis.error();
    transaksis->close(out);
    const std::string after_first = out;
    // A member already streamed counts as out of order too, which prevents a duplicate key.
    auto again = object.member(out, &structs::GetTransaksiDetails::Transaksis);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "json: member Transaksis streamed out of order");
    EXPECT_EQ(out, after_first);
  }
}

}  // namespace
