// The transaction endpoints through the router against a real database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_database.hpp"
#include "models/transaksi.hpp"
#include "platform/json/json.hpp"

namespace {

using app_testing::add_konsumen;
using app_testing::add_transaksi;
using app_testing::call;
using app_testing::sql;

// As with the instalments, ids start from 1 in each test, and the literal ids in paths, SQL and
// expected bodies depend on it.
class Transaksis : public app_testing::AppTest {};

// One joined row as the listings write it (the fixtures' consumer fields).
std::string joined(int64_t id, int64_t konsumen, const std::string& kontrak, int64_t otr, const std::string& name) {
  // Doubled braces are fmt's way to write a literal brace. The adjacent literals join into one
  // format string, whose last four places all take `name`: email, nik, full name and legal name.
  // The remaining values have to stay equal to what add_konsumen() and add_transaksi() store.
  return fmt::format(R"({{"Data_transaksi":{{"Id_transaksi":{},"Id_konsumen":{},"No_kontrak":"{}","Otr":{},)"
                     R"("Admin_fee":50,"Jml_cicilan":12,"Jml_bunga":7,"Nama_aset":"Motor"}},)"
                     R"("Data_konsumen":{{"Konsumen_id":{},"Email":"{}@example.com","Nik":"nik-{}","Full_name":"{}",)"
                     R"("Legal_name":"{} legal","Place_birth":"Bandung","Salary":5000,"Foto_ktp":"ktp.jpg",)"
                     R"("Foto_selfie":"selfie.jpg"}}}})",
                     id, konsumen, kontrak, otr, konsumen, name, name, name, name);
}

// Passes every check as it stands, so a test that changes one member through with() knows which
// field the reply is about.
const std::string kValidBody = R"({"Id_konsumen":1,"No_kontrak":"K-9","Otr":15000000,"Admin_fee":250000,)"
                               R"("Jml_cicilan":12,"Jml_bunga":3,"Nama_aset":"Honda Beat"})";

// kValidBody with some of its members given other values: `members` comes after them, and the
// reader takes the last value of a key.
std::string with(const std::string& members) { return kValidBody.substr(0, kValidBody.size() - 1) + "," + members + "}"; }

int64_t count_transaksis() { return std::stoll(sql("SELECT count(*) FROM transaksis")); }

// A read without rows answers "null" with status 200, not an empty array and not 404, and this
// holds for the single transaction as well as for the listings.
TEST_F(Transaksis, EmptyReadsAnswerNull) {
  for (const std::string target : {"/transaksi/", "/transaksi/konsumen/1", "/transaksi/1"}) {
    const auto response = call("GET", target);
    EXPECT_EQ(response.status(), 200) << target;
    EXPECT_EQ(response.body, "null") << target;
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "http://client.test");
  }
}

TEST_F(Transaksis, JoinedListingsLeaveOutOrphansAndCarryNoStamps) {
  const int64_t ani = add_konsumen("ani");
  const int64_t budi = add_konsumen("budi");
  add_transaksi(ani, "K-1", 1000);
  // The orphan takes id 2, which is why the rows expected below are 1, 3 and 4.
  add_transaksi(99, "K-orphan", 2000);  // no consumer 99
  add_transaksi(budi, "K-3", 3000);
  add_transaksi(ani, "K-4", 4000);

  const auto all = call("GET", "/transaksi/");
  EXPECT_EQ(all.status(), 200);
  // No order is asked of the server: compare as a set of rows, and nothing else in the array.
  std::size_t length = 2;
  for (const std::string& row :
       {joined(1, ani, "K-1", 1000, "ani"), joined(3, budi, "K-3", 3000, "budi"), joined(4, ani, "K-4", 4000, "ani")}) {
    EXPECT_NE(all.body.find(row), std::string::npos) << row << "\n" << all.body;
    // Counts the row and one comma after it.
    length += row.size() + 1;
  }
  // The sum began at 2 for the brackets and counted three commas, but three rows have only two
  // between them, hence the minus one. Together with the finds above, an equal size means the
  // array holds these rows and nothing more.
  EXPECT_EQ(all.body.size(), length - 1);
  EXPECT_EQ(all.body.find("K-orphan"), std::string::npos);
  // The listings drop the stamps and the consumer's birth date; the read by id further down does
  // return the stamps.
  EXPECT_EQ(all.body.find("Created_date"), std::string::npos);
  EXPECT_EQ(all.body.find("Date_birth"), std::string::npos);

  const auto for_budi = call("GET", "/transaksi/konsumen/" + std::to_string(budi));
  EXPECT_EQ(for_budi.body, "[" + joined(3, budi, "K-3", 3000, "budi") + "]");
  // The orphan's consumer id has no consumer row, so the join has nothing for it.
  EXPECT_EQ(call("GET", "/transaksi/konsumen/99").body, "null");
  EXPECT_EQ(call("GET", "/transaksi/konsumen/abc").body, "null");
}

TEST_F(Transaksis, ByIdAnswersAnArrayOfOneWholeRow) {
  const int64_t ani = add_konsumen("ani");
  for (int i = 1; i <= 7; ++i) add_transaksi(ani, "K-" + std::to_string(i), 1000 * i);

  // The segment is read as a number, so leading zeros and a plus sign lead to the same row 7,
  // whose Otr is 1000 * 7.
  for (const std::string segment : {"7", "007", "+7"}) {
    const auto response = call("GET", "/transaksi/" + segment);
    // Stops the test on a different shape, since the lines below cut the brackets off by position.
    // The row is flat here and its key is "Id", not the "Id_transaksi" of the listings.
    ASSERT_TRUE(response.body.starts_with("[{\"Id\":7,\"Id_konsumen\":1,\"No_kontrak\":\"K-7\",\"Otr\":7000,"))
        << response.body;
    ASSERT_TRUE(response.body.ends_with("}]"));
    const auto row = platform::json::read<models::Transaksis>(response.body.substr(1, response.body.size() - 2));
    EXPECT_EQ(row.Transaksi.Nama_aset, "Motor");
    EXPECT_FALSE(row.Created_date.is_zero());
    EXPECT_FALSE(row.Updated_date.is_zero());
  }
  // Text, zero, an id one past the last row, a negative id and a number too large for 64 bits all
  // read as no such row, not as an error.
  for (const std::string segment : {"abc", "0", "8", "-1", "99999999999999999999"}) {
    const auto response = call("GET", "/transaksi/" + segment);
    EXPECT_EQ(response.status(), 200) << segment;
    EXPECT_EQ(response.body, "null") << segment;
  }
}

TEST_F(Transaksis, BodiesThatFailTheCheckAnswerTheCheckTextAndTouchNothing) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The checks go through the fields in the order of kValidBody and report the first that fails. A
  // body that is empty, not JSON or not an object has no fields, so it fails at Id_konsumen. Zero,
  // a number given as a string, the fraction 1.5 and a text of nothing but white space, U+3000
  // included, count as missing too.
  for (const Case& c : std::vector<Case>{
           {"", "Id_konsumen Can not be empty"},
           {"not json", "Id_konsumen Can not be empty"},
           {"[1,2]", "Id_konsumen Can not be empty"},
           {R"({"Id_konsumen":1,"No_kontrak":"K","Otr":0,"Admin_fee":1})", "Otr Can not be empty"},
           {R"({"Id_konsumen":1,"No_kontrak":" \t\u3000","Otr":5})", "No_kontrak Can not be empty"},
           {R"({"Id_konsumen":"1","No_kontrak":"K"})", "Id_konsumen Can not be empty"},
           {R"({"Id_konsumen":1,"No_kontrak":"K","Otr":1.5,"Admin_fee":1})", "Otr Can not be empty"},
           {R"({"Id_konsumen":1,"No_kontrak":"K","Otr":1,"Admin_fee":1,"Jml_cicilan":1,"Jml_bunga":1})",
            "Nama_aset Can not be empty"},
           // What the table cannot hold counts as missing: numbers past the 32 bits of the columns,
           // and a text with U+0000, which the database's client would cut.
           {with(R"("Otr":2147483648)"), "Otr Can not be empty"},
           {with(R"("Id_konsumen":-2147483649)"), "Id_konsumen Can not be empty"},
           {with(R"("Jml_bunga":9223372036854775807)"), "Jml_bunga Can not be empty"},
           {with(R"("Jml_cicilan":4294967297)"), "Jml_cicilan Can not be empty"},  // 1 in the low 32 bits
           {with(R"("No_kontrak":"K-NUL\u0000tail")"), "No_kontrak Can not be empty"},
           {with(R"("Nama_aset":"\u0000")"), "Nama_aset Can not be empty"},
       }) {
    // Each body goes through both create and update. There is no row 1 to update, so getting the
    // check's text with status 200 shows that the check comes before the lookup.
    for (const std::string& target : {std::string("/transaksi/"), std::string("/transaksi/1")}) {
      const auto response = call(target == "/transaksi/" ? "POST" : "PUT", target, c.body);
      EXPECT_EQ(response.status(), 200) << c.body;
      EXPECT_EQ(response.body, "\"" + c.text + "\"") << c.body;
    }
  }
  EXPECT_EQ(count_transaksis(), 0);
}

TEST_F(Transaksis, CreateStoresTheDataFieldsAndIgnoresIdAndStamps) {
  // The Id and Created_date given here must have no effect: the row gets id 1 and a stamp of the
  // present. Negative amounts are accepted, since only zero counts as missing.
  const std::string body = R"({"Id":55,"Created_date":"2001-02-03T04:05:06Z","Id_konsumen":1,)"
                           R"("No_kontrak":"K-1","Otr":-5,"Admin_fee":-1,"Jml_cicilan":12,)"
                           R"("Jml_bunga":3,"Nama_aset":"Vespa"})";
  const auto response = call("POST", "/transaksi/", body);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, R"("Successfully save data")");
  EXPECT_EQ(sql("SELECT id || ' ' || otr || ' ' || admin_fee || ' ' || nama_aset FROM transaksis"), "1 -5 -1 Vespa");
  // Runs while the table holds a single row. The comparison comes back as the text "t", and the
  // year 2001 from the body would have given "f".
  EXPECT_EQ(sql("SELECT created_date > now() - interval '1 hour' FROM transaksis"), "t");
  // A transaction of a consumer that does not exist is stored all the same.
  EXPECT_EQ(call("POST", "/transaksi/", kValidBody).body, R"("Successfully save data")");
  EXPECT_EQ(count_transaksis(), 2);
}

TEST_F(Transaksis, NumbersAtTheBoundsOfTheColumnsAreStored) {
  // with() appends these members, so they replace the Otr and Admin_fee of kValidBody. Both ends
  // of the signed 32-bit range are tried, and the update below swaps them so that each column
  // holds each bound once.
  const std::string body = with(R"("Otr":2147483647,"Admin_fee":-2147483648)");
  const auto created = call("POST", "/transaksi/", body);
  EXPECT_EQ(created.status(), 200);
  EXPECT_EQ(created.body, R"("Successfully save data")");
  const auto updated = call("PUT", "/transaksi/1", with(R"("Otr":-2147483648,"Admin_fee":2147483647)"));
  EXPECT_EQ(updated.status(), 200);
  EXPECT_EQ(sql("SELECT otr || ' ' || admin_fee FROM transaksis"), "-2147483648 2147483647");
}

TEST_F(Transaksis, UpdateRewritesTheRowNamedByThePath) {
  for (int i = 1; i <= 7; ++i) add_transaksi(1, "K-" + std::to_string(i));
  // substr(1) drops the opening brace so that "Id":3 can go in front. The path decides: row 7 is
  // rewritten and row 3 keeps its contract number, as the two queries below show.
  const auto response = call("PUT", "/transaksi/007", R"({"Id":3,)" + kValidBody.substr(1));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, R"("Successfully update data with id  =  007")");
  EXPECT_EQ(sql("SELECT no_kontrak || ' ' || otr || ' ' || nama_aset FROM transaksis WHERE id = 7"),
            "K-9 15000000 Honda Beat");
  EXPECT_EQ(sql("SELECT no_kontrak FROM transaksis WHERE id = 3"), "K-3");
}

TEST_F(Transaksis, UpdateOfNoRowAnswers404) {
  add_transaksi(1, "K-1");
  // The body is valid here, so the 404 comes from the lookup alone. An id that is no number, zero
  // or negative is treated like the absent 2.
  for (const std::string segment : {"abc", "2", "0", "-1"}) {
    const auto response = call("PUT", "/transaksi/" + segment, kValidBody);
    EXPECT_EQ(response.status(), 404) << segment;
    EXPECT_EQ(response.body, R"("Data not found")") << segment;
  }
  // The one existing row is untouched: a path that names no row must not fall back to another one
  // or to the whole table.
  EXPECT_EQ(sql("SELECT no_kontrak FROM transaksis WHERE id = 1"), "K-1");
}

TEST_F(Transaksis, FailedReadsAnswer500Error) {
  add_konsumen("ani");
  add_transaksi(1, "K-1");
  // With the table gone the queries themselves fail, and that has to be told apart from an empty
  // result, which answers 200 and "null".
  sql("DROP TABLE transaksis");
  for (const std::string target : {"/transaksi/", "/transaksi/konsumen/1", "/transaksi/1"}) {
    const auto response = call("GET", target);
    EXPECT_EQ(response.status(), 500) << target;
    EXPECT_EQ(response.body, R"("Error")") << target;
  }
}

// A known path with a method it does not offer answers 404, not 405. POST belongs to "/transaksi/"
// alone and PUT needs an id, so swapping the two finds no route, and neither does an extra segment
// after the consumer's id.
TEST_F(Transaksis, UnmappedMethodsAreNotRouted) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/transaksi/1"},
                                                        {"PATCH", "/transaksi/1"},
                                                        {"POST", "/transaksi/1"},
                                                        {"PUT", "/transaksi/"},
                                                        {"GET", "/transaksi/konsumen/1/2"}}) {
    EXPECT_EQ(call(method, target).status(), 404) << method << " " << target;
  }
}

}  // namespace
