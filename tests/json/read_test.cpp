// What the JSON reader fills from request and message bodies. A record read is shown through
// the (separately tested) writer, so each case states every field at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/konsumen.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace {

using platform::json::Layout;
using platform::json::read;
using platform::json::write;

// A failed write comes back as its error text instead of stopping the test, so it appears as an
// ordinary mismatch next to the expected text.
template <class T>
std::string shown(const T& record) {
  auto written = write(record, Layout::compact);
  return written.ok() ? *written : "write failed: " + written.error();
}

// The compact form of a GetKonsumen with these values, all others zero.
std::string consumer(std::string email = "", std::string full_name = "", int64_t salary = 0,
                     std::string date_birth = "") {
  // The five text fields without a parameter stay empty. A case that fills one of them, such as
  // Foto_ktp, has to spell out its whole expected JSON.
  structs::GetKonsumen record;
  record.Konsumen.Email = std::move(email);
  record.Konsumen.Full_name = std::move(full_name);
  record.Konsumen.Salary = salary;
  record.Date_birth = std::move(date_birth);
  return shown(record);
}

// The name and body are also printed on a mismatch. The expected text is what the writer gives for
// the filled record, so it has the writer's key order and spelling however the body spelled them.
struct Case {
  std::string name;
  std::string body;
  std::string expected;
};

// A mismatch does not end the loop, so one run reports each failing case.
void expect_consumers(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(shown(read<structs::GetKonsumen>(c.body)), c.expected) << c.name << ": " << c.body;
  }
}

// Keys match by exact or case-folded name after their escapes are resolved. The fields of the
// embedded Konsumen are read from the outer object, so a "Konsumen" key is just an unknown key and
// its contents are skipped.
TEST(JsonRead, ConsumerBodies) {
  // In the duplicate Salary case, 5 is stored first, then "6", null and 1.5 each leave it alone,
  // so 5 remains. The literal with the long s is split after \xbf because the next letter, a, is a
  // hex digit and would be taken into the escape.
  expect_consumers({
      {"all keys",
       R"({"Email":"a@b.id","Nik":"1","Full_name":"Budi","Legal_name":"B","Place_birth":"Solo",)"
       R"("Salary":5000,"Foto_ktp":"k","Foto_selfie":"s","Date_birth":"1990-05-17"})",
       R"({"Email":"a@b.id","Nik":"1","Full_name":"Budi","Legal_name":"B","Place_birth":"Solo",)"
       R"("Salary":5000,"Foto_ktp":"k","Foto_selfie":"s","Date_birth":"1990-05-17"})"},
      {"whitespace everywhere", " \t\r\n{ \"Email\" :\n\"a\" , \"Salary\"\t: -3 }\n ", consumer("a", "", -3)},
      {"keys ignoring case", R"({"email":"a","FULL_NAME":"Budi","sAlArY":7,"date_BIRTH":"x"})",
       consumer("a", "Budi", 7, "x")},
      {"long s and Kelvin sign fold like s and k",
       "{\"\xc5\xbf"
       "alary\":8,\"Foto_\xe2\x84\xaatp\":\"k\"}",
       R"({"Email":"","Nik":"","Full_name":"","Legal_name":"","Place_birth":"","Salary":8,)"
       R"("Foto_ktp":"k","Foto_selfie":"","Date_birth":""})"},
      {"a key escaped to a field name", R"({"\u0045mail":"a"})", consumer("a")},
      {"unknown keys of any kind skipped",
       R"({"Id":5,"x":{"Email":"no"},"y":[1,{"a":[]}],"Email":"a","z":null,"w":true})", consumer("a")},
      {"key of the embedded part matches nothing", R"({"Konsumen":{"Email":"no"},"Full_name":"B"})", consumer("", "B")},
      {"null leaves zero", R"({"Email":null,"Salary":null})", consumer()},
      {"duplicate key: last wins", R"({"Email":"first","Email":"second"})", consumer("second")},
      {"exact and folded keys fill one field", R"({"Email":"a","EMAIL":"b"})", consumer("b")},
      {"unreadable duplicate keeps the earlier value",
       R"({"Salary":5,"Salary":"6","Salary":null,"Salary":1.5,"Email":"a","Email":7})", consumer("a", "", 5)},
  });
}

// A well-formed value of the wrong kind costs only its own field. This differs from malformed
// text, which empties the whole record, and from time fields, where a wrong kind ends the reading.
TEST(JsonRead, WrongKindLeavesTheFieldAndReadingGoesOn) {
  // An integer field takes only a plain integer token, so 5000.0 and 5e3 are refused although
  // their values are whole. The two long numbers lie one step outside the int64 range on either
  // side, and 1e400 is valid JSON that even a double cannot hold.
  const std::vector<std::string> bad_integers = {R"("5000")",
                                                 "5000.0",
                                                 "5e3",
                                                 "5E+3",
                                                 "-0.0",
                                                 "true",
                                                 "false",
                                                 "{}",
                                                 R"({"a":1})",
                                                 "[]",
                                                 "[5000]",
                                                 "9223372036854775808",
                                                 "-9223372036854775809",
                                                 "1e400"};
  for (const std::string& value : bad_integers) {
    // The bad value sits between two good members: Email shows that what came before is kept,
    // Full_name that reading went on afterwards.
    const std::string body = R"({"Email":"a","Salary":)" + value + R"(,"Full_name":"Budi"})";
    EXPECT_EQ(shown(read<structs::GetKonsumen>(body)), consumer("a", "Budi")) << body;
  }
  // The lowest int64 has a magnitude one larger than the highest, so it cannot be read as a
  // positive int64 and then negated.
  expect_consumers({
      {"int64 limits", R"({"Salary":-9223372036854775808})", consumer("", "", INT64_MIN)},
      {"negative zero", R"({"Salary":-0})", consumer()},
  });
  // Nothing is converted to text: 5 does not become "5", and a list holding one string is not
  // unwrapped.
  for (const char* value : {"5", "-1.5", "true", "[\"a\"]", "{\"a\":\"b\"}"}) {
    const std::string body = R"({"Email":)" + std::string(value) + R"(,"Full_name":"Budi"})";
    EXPECT_EQ(shown(read<structs::GetKonsumen>(body)), consumer("", "Budi")) << body;
  }
}

// The whole body must be valid before any field is filled. Many of these bodies contain a complete
// Email ahead of the error, and it still must not reach the record.
TEST(JsonRead, BodiesThatFillNothing) {
  // The array, the bare string, 42 and null are valid JSON but not objects, so they fill nothing
  // either. The body with a trailing NUL is built with its length, 14, because construction from a
  // plain C string would stop at the NUL and leave a valid body.
  const std::vector<std::string> bodies = {
      R"({"Email":"a@b.id","Full_name":"Bu)",  // cut off
      R"({"Email":"a@b.id","Full_name":"Budi")",
      R"({"Email":"a@b.id",})",
      R"({"Email":"a@b.id"} x)",
      R"({"Email":"a@b.id"}{})",
      R"({'Email':'a'})",
      R"({Email:"a"})",
      R"({"Email":"a","Salary":01})",
      R"({"Email":"a","Salary":-})",
      R"({"Email":"a","Salary":1.})",
      R"({"Email":"a","Salary":.5})",
      R"({"Email":"a","Salary":+1})",
      R"({"Email":"a","Salary":NaN})",
      R"({"Email":"a","x":tru})",
      R"({"Email":"a","x":nulll})",
      R"({"Email":"a","x":truenull})",
      R"({"Email":"a\x"})",
      R"({"Email":"a\u12"})",
      "{\"Email\":\"a\nb\"}",  // raw control character in a string
      std::string("{\"Email\":\"a\"}\0", 14),
      "\xef\xbb\xbf{\"Email\":\"a\"}",  // byte order mark
      R"({"Email":"a","x":[1,]})",
      R"({"Email":"a","x":[1 2]})",
      R"({"Email":"a","x":{"a"}})",
      R"({"Email":"a"]})",
      R"([{"Email":"a"}])",
      R"("Email")",
      "42",
      "null",
      "",
      "   ",
  };
  for (const std::string& body : bodies) {
    EXPECT_EQ(shown(read<structs::GetKonsumen>(body)), consumer()) << body;
  }
}

// Broken text inside a string is repaired with U+FFFD (ef bf bd) and does not make the body
// malformed. A surrogate pair joins into one character: d83d and de00 give 0x10000 + (0x3d << 10)
// + 0x200 = 0x1f600, written as f0 9f 98 80.
TEST(JsonRead, EscapesAndBrokenText) {
  // Each invalid byte gets its own replacement: ff gives one, the cut-off e2 82 gives two, and the
  // encoded surrogate ed a0 80 gives three. After a lone high surrogate the next escape is read
  // afresh, so it can still begin a pair of its own.
  expect_consumers({
      {"simple escapes", R"({"Email":"\"\\\/\b\f\n\r\t"})", consumer("\"\\/\b\f\n\r\t")},
      {"unicode escapes", R"({"Email":"\u0041\u00e9\u20AC\ud83d\ude00\u003c"})",
       consumer("A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80<")},
      {"escaped NUL", R"({"Email":"a\u0000b"})", consumer(std::string("a\0b", 3))},
      {"lone high surrogate", R"({"Email":"\ud800x"})", consumer("\xef\xbf\xbdx")},
      {"lone low surrogate", R"({"Email":"\udc00"})", consumer("\xef\xbf\xbd")},
      {"high surrogate before a plain escape", R"({"Email":"\ud800\u0041"})",
       consumer("\xef\xbf\xbd"
                "A")},
      {"two high surrogates then a low one", R"({"Email":"\ud800\ud83d\ude00"})",
       consumer("\xef\xbf\xbd\xf0\x9f\x98\x80")},
      {"invalid bytes, one replacement each", "{\"Email\":\"a\xff\xe2\x82z\xed\xa0\x80\"}",
       consumer("a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
      {"valid multibyte text kept", "{\"Full_name\":\"Dw\xc3\xad \xe6\x9d\x8e\"}",
       consumer("", "Dw\xc3\xad \xe6\x9d\x8e")},
      {"invalid byte in a key matches nothing",
       "{\"Em\xff"
       "ail\":\"a\"}",
       consumer()},
  });
}

TEST(JsonRead, NestingDepthLimit) {
  // The object counts as one level, so depth - 1 arrays go inside it. The depth must be at least
  // 1, since a negative count would turn into a huge string length.
  const auto nested = [](int depth) {
    return R"({"Email":"a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The top-level object is the first level.
  EXPECT_EQ(shown(read<structs::GetKonsumen>(nested(10000))), consumer("a"));
  // One level too many rejects the body as a whole, so the Email before the nested value is lost
  // too.
  EXPECT_EQ(shown(read<structs::GetKonsumen>(nested(10001))), consumer());
  // These inputs never close a bracket, so they are malformed at any limit. What matters is that a
  // million open levels give a zero record and do not exhaust the stack.
  EXPECT_EQ(shown(read<structs::GetKonsumen>(std::string(1'000'000, '['))), consumer());
  EXPECT_EQ(shown(read<structs::GetKonsumen>(std::string(1'000'000, '{'))), consumer());
}

// This covers one text of 8 << 20 = 8388608 characters and 200000 unknown members that must be
// skipped, the first being "k0":[1,{"a":"b"}].
TEST(JsonRead, LargeBodies) {
  const std::string name(8 << 20, 'n');
  std::string body = R"({"Full_name":")" + name + R"(","Email":"a")";
  for (int i = 0; i < 200'000; ++i) body += ",\"k" + std::to_string(i) + "\":[1,{\"a\":\"b\"}]";
  body += "}";
  const auto record = read<structs::GetKonsumen>(body);
  // The field is compared directly, so the result does not depend on the writer handling so long a
  // text.
  EXPECT_EQ(record.Konsumen.Full_name, name);
  EXPECT_EQ(record.Konsumen.Email, "a");
}

// The keys fill the embedded Transaksi_detail from the outer object. Bulan is spelled exactly in
// each body, so a failure on Id_Transaksi alone points to the case folding.
TEST(JsonRead, InstalmentKeysIgnoringCase) {
  for (const std::string key : {"Id_Transaksi", "id_transaksi", "ID_TRANSAKSI"}) {
    const auto detail = read<models::Transaksi_details>("{\"" + key + "\":12,\"Bulan\":3}");
    EXPECT_EQ(detail.Transaksi_detail.Id_Transaksi, 12) << key;
    EXPECT_EQ(detail.Transaksi_detail.Bulan, 3) << key;
  }
}

// Time fields are stricter than text and integer fields: anything but null or a readable time
// string ends the reading. Fields filled up to that point are kept, and later members are ignored
// even when they are good.
TEST(JsonRead, TimeFields) {
  struct TimeCase {
    std::string name;
    std::string body;
    std::string expected;  // Transaksis fields as written
  };
  // This is how a default time is written, so it stands for a time field that was not filled.
  const std::string zero = "0001-01-01T00:00:00Z";
  // The parse results are dereferenced unchecked, so the times passed here must be valid. The
  // bodies with bad times expect zero instead.
  const auto row = [&](int64_t id, std::string no_kontrak, int64_t otr, std::string created, std::string updated) {
    models::Transaksis record;
    record.Id = id;
    record.Transaksi.No_kontrak = std::move(no_kontrak);
    record.Transaksi.Otr = otr;
    record.Created_date = *platform::json::parse_time(created);
    record.Updated_date = *platform::json::parse_time(updated);
    return shown(record);
  };
  const std::vector<TimeCase> cases = {
      {"times read with fraction and offset",
       R"({"Id":1,"Created_date":"2024-03-01T08:30:00.25+07:00","Updated_date":"2024-03-01T01:30:00Z"})",
       row(1, "", 0, "2024-03-01T08:30:00.25+07:00", "2024-03-01T01:30:00Z")},
      {"null time keeps zero", R"({"Created_date":null,"Otr":4})", row(0, "", 4, zero, zero)},
      {"number ends reading: fields before kept, after not",
       R"({"Id":1,"Otr":9,"Created_date":5,"No_kontrak":"K-1","Id":2})", row(1, "", 9, zero, zero)},
      {"object ends reading", R"({"Otr":9,"Updated_date":{"a":1},"Otr":10})", row(0, "", 9, zero, zero)},
      {"boolean ends reading", R"({"Otr":9,"Updated_date":true,"Otr":10})", row(0, "", 9, zero, zero)},
      {"unreadable time text ends reading and clears the field",
       R"({"Created_date":"2024-03-01T08:30:00Z","Otr":9,"Created_date":"2024-03-01","Otr":10})",
       row(0, "", 9, zero, zero)},
      {"time text is not unescaped", R"({"Otr":9,"Created_date":"\u0032024-03-01T08:30:00Z","Otr":10})",
       row(0, "", 9, zero, zero)},
      {"key folded onto a time field", R"({"created_DATE":"2024-03-01T08:30:00Z","Otr":10})",
       row(0, "", 10, "2024-03-01T08:30:00Z", zero)},
      {"a malformed body still fills nothing", R"({"Otr":9,"Created_date":"2024-03-01T08:30:00Z")",
       row(0, "", 0, zero, zero)},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(shown(read<models::Transaksis>(c.body)), c.expected) << c.name;
  }
}

TEST(JsonRead, NestedRecordsAndLists) {
  // The Id_transaksi of 99 lies inside Data_konsumen, where it matches no field, so it must not
  // overwrite the 4 in Data_transaksi.
  const auto reply =
      read<structs::GetTransaksiDetails>(R"({"Transaksis":[{"Data_transaksi":{"Id_transaksi":4,"No_kontrak":"K"},)"
                                         R"("Data_konsumen":{"Konsumen_id":2,"Email":"a","Id_transaksi":99}},)"
                                         R"(5,{"Data_transaksi":"x","Data_konsumen":null}],"Transaksi_details":[]})");
  ASSERT_TRUE(reply.Transaksis.has_value());
  // The element 5 is not an object but still takes up a place in the list, which keeps the later
  // elements at their positions.
  ASSERT_EQ(reply.Transaksis->size(), 3u);
  EXPECT_EQ((*reply.Transaksis)[0].Data_transaksi.Id_transaksi, 4);
  EXPECT_EQ((*reply.Transaksis)[0].Data_transaksi.Transaksi.No_kontrak, "K");
  EXPECT_EQ((*reply.Transaksis)[0].Data_konsumen.Konsumen_id, 2);
  EXPECT_EQ((*reply.Transaksis)[0].Data_konsumen.Konsumen.Email, "a");
  // Both the number and the object whose members are a string and null leave a record equal to a
  // default one.
  EXPECT_EQ(shown((*reply.Transaksis)[1]), shown(structs::GetAllTransaksi{}));
  EXPECT_EQ(shown((*reply.Transaksis)[2]), shown(structs::GetAllTransaksi{}));
  // An empty array gives a list that is present but has no elements, which differs from an absent
  // list.
  ASSERT_TRUE(reply.Transaksi_details.has_value());
  EXPECT_TRUE(reply.Transaksi_details->empty());

  // null and wrong kinds for a list; a bad time deep inside ends the whole reading.
  const auto stopped = read<structs::GetTransaksiDetails>(
      R"({"Transaksis":{"a":1},"Transaksi_details":[{"Id":1},{"Id":2,"Created_date":5,"Bulan":3}],)"
      R"("Transaksis":[{}]})");
  // This holds for two reasons: the object is the wrong kind for a list, and the later, valid
  // "Transaksis":[{}] comes after the bad time that ended the reading.
  EXPECT_FALSE(stopped.Transaksis.has_value());
  ASSERT_TRUE(stopped.Transaksi_details.has_value());
  // The element being read when the reading stopped stays in the list half filled: Id 2 was read,
  // while Bulan 3 came after the bad time and stays 0.
  ASSERT_EQ(stopped.Transaksi_details->size(), 2u);
  EXPECT_EQ((*stopped.Transaksi_details)[1].Id, 2);
  EXPECT_EQ((*stopped.Transaksi_details)[1].Transaksi_detail.Bulan, 0);

  // For a list, null empties what was there, here three default records. A text or integer field
  // keeps its earlier value on null.
  structs::GetTransaksiDetails cleared;
  cleared.Transaksi_details.emplace(3);
  platform::json::read_into(R"({"Transaksi_details":null})", cleared);
  EXPECT_FALSE(cleared.Transaksi_details.has_value());
}

// The record is not reset before reading. Salary gets a value of the wrong kind and so keeps its
// 10, just like Email, which the body does not mention.
TEST(JsonRead, ReadIntoKeepsFieldsTheBodyDoesNotGive) {
  structs::GetKonsumen record;
  record.Konsumen.Email = "kept@b.id";
  record.Konsumen.Salary = 10;
  platform::json::read_into(R"({"Full_name":"Budi","Salary":"x"})", record);
  EXPECT_EQ(shown(record), consumer("kept@b.id", "Budi", 10));
}

}  // namespace
