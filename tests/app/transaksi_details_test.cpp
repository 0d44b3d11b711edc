// The instalment detail endpoints through the router against a real database.
#include "models/transaksi_details.hpp"

#include <gtest/gtest.h>

#include "app_database.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace {

using app_testing::add_detail;
using app_testing::add_konsumen;
using app_testing::add_transaksi;
using app_testing::call;
using app_testing::sql;

// The tests rely on ids starting from 1 in each test: the first consumer, transaction or detail
// added has id 1, the next one id 2, and literal ids in paths and expectations follow from that.
class TransaksiDetails : public app_testing::AppTest {};

structs::GetTransaksiDetails read_reply(const std::string& body) {
  return platform::json::read<structs::GetTransaksiDetails>(body);
}

// A list absent from the reply counts as empty, and the ids are sorted so that the tests do not
// depend on the order in which the database returns rows.
std::vector<int64_t> detail_ids(const structs::GetTransaksiDetails& reply) {
  std::vector<int64_t> ids;
  for (const auto& detail : reply.Transaksi_details.value_or(std::vector<models::Transaksi_details>{})) {
    ids.push_back(detail.Id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Takes the ids from the transaction half of each joined row, sorted for the same reason as in
// detail_ids().
std::vector<int64_t> transaksi_ids(const structs::GetTransaksiDetails& reply) {
  std::vector<int64_t> ids;
  for (const auto& row : reply.Transaksis.value_or(std::vector<structs::GetAllTransaksi>{})) {
    ids.push_back(row.Data_transaksi.Id_transaksi);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

int64_t count_details() { return std::stoll(sql("SELECT count(*) FROM transaksi_details")); }

// The reply is an object only when there are both transactions and instalments to show; with
// either list empty the whole body is "null", still with status 200.
TEST_F(TransaksiDetails, NullUnlessBothListsHaveRows) {
  EXPECT_EQ(call("GET", "/transaksidetails/").body, "null");
  const int64_t ani = add_konsumen("ani");
  add_transaksi(ani, "K-1");
  // Transactions without instalments.
  EXPECT_EQ(call("GET", "/transaksidetails/").body, "null");
  EXPECT_EQ(call("GET", "/transaksidetails/1").body, "null");
  // Instalments of a transaction that does not exist are left out, so still nothing.
  sql("TRUNCATE transaksis");
  // Detail 1 points at transaction 1, which the TRUNCATE has just removed.
  add_detail(1, 1);
  const auto response = call("GET", "/transaksidetails/");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, "null");
}

TEST_F(TransaksiDetails, ListsSideBySideWithoutOrphans) {
  const int64_t ani = add_konsumen("ani");
  const int64_t budi = add_konsumen("budi");
  const int64_t t1 = add_transaksi(ani, "K-1");
  const int64_t t2 = add_transaksi(budi, "K-2");
  add_detail(t1, 1, 100);
  add_detail(t1, 2, 100);
  add_detail(t2, 1, 200);
  // This row gets detail id 4, so the expected ids 1, 2 and 3 show that it was left out.
  add_detail(77, 1, 300);  // no transaction 77

  const auto response = call("GET", "/transaksidetails/");
  EXPECT_EQ(response.status(), 200);
  // The raw text is checked before parsing because the reader accepts keys in another case, so a
  // parsed reply would not show how the keys are spelled.
  ASSERT_TRUE(response.body.starts_with(R"({"Transaksis":[{"Data_transaksi":{"Id_transaksi":)")) << response.body;
  EXPECT_NE(response.body.find(R"(],"Transaksi_details":[{"Id":)"), std::string::npos);
  EXPECT_NE(response.body.find(R"("Id_Transaksi":)"), std::string::npos);
  const auto reply = read_reply(response.body);
  EXPECT_EQ(transaksi_ids(reply), (std::vector<int64_t>{t1, t2}));
  EXPECT_EQ(detail_ids(reply), (std::vector<int64_t>{1, 2, 3}));
  for (const auto& detail : *reply.Transaksi_details) {
    EXPECT_FALSE(detail.Created_date.is_zero());  // instalment rows keep their stamps
  }
}

TEST_F(TransaksiDetails, ByConsumerListsThatConsumersInstalmentsNotTheDetailWithTheId) {
  const int64_t ani = add_konsumen("ani");
  add_konsumen("budi");
  const int64_t citra = add_konsumen("citra");
  const int64_t t1 = add_transaksi(ani, "K-1");
  const int64_t t2 = add_transaksi(citra, "K-2");
  const int64_t t3 = add_transaksi(citra, "K-3");
  add_detail(t1, 1);
  add_detail(t1, 2);
  add_detail(t2, 1);  // detail 3
  add_detail(t3, 1);  // detail 4

  // The 3 is citra's consumer id. Read as a detail id it would pick detail 3 alone, but the reply
  // also holds detail 4, from her other transaction.
  const auto reply = read_reply(call("GET", "/transaksidetails/3").body);
  EXPECT_EQ(transaksi_ids(reply), (std::vector<int64_t>{t2, t3}));
  EXPECT_EQ(detail_ids(reply), (std::vector<int64_t>{3, 4}));
  for (const auto& row : *reply.Transaksis) EXPECT_EQ(row.Data_konsumen.Konsumen_id, citra);

  // Detail 2 exists and belongs to ani, so "null" here also shows that the number is not taken as
  // a detail id.
  EXPECT_EQ(call("GET", "/transaksidetails/2").body, "null");  // budi has no transactions
  EXPECT_EQ(call("GET", "/transaksidetails/abc").body, "null");
}

// Transaction and detail match each other, but consumer 42 was never added, and the listing needs
// the consumer's row as well.
TEST_F(TransaksiDetails, ConsumerWithoutARowGetsNullEvenWithTransactionsAndDetails) {
  const int64_t t = add_transaksi(42, "K-1");
  add_detail(t, 1);
  EXPECT_EQ(call("GET", "/transaksidetails/42").body, "null");
}

TEST_F(TransaksiDetails, ChecksAndStoredValues) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // The fields are checked in the order Id_Transaksi, Bulan, Cicilan, and the first one missing is
  // named. Zero counts as missing, as "Bulan":0 shows. Keys match in any case: the body with
  // "id_transaksi" passes the first check and fails only at Cicilan.
  for (const Case& c : std::vector<Case>{
           {"", R"("Id_Transaksi Can not be empty")"},
           {R"({"Id_Transaksi":1,"Bulan":0,"Cicilan":5})", R"("Bulan Can not be empty")"},
           {R"({"id_transaksi":1,"Bulan":3})", R"("Cicilan Can not be empty")"},
           // Past the 32 bits of the columns counts as missing.
           {R"({"Id_Transaksi":2147483648,"Bulan":1,"Cicilan":5})", R"("Id_Transaksi Can not be empty")"},
           {R"({"Id_Transaksi":1,"Bulan":-2147483649,"Cicilan":5})", R"("Bulan Can not be empty")"},
           {R"({"Id_Transaksi":1,"Bulan":1,"Cicilan":2147483648})", R"("Cicilan Can not be empty")"},
       }) {
    EXPECT_EQ(call("POST", "/transaksidetails/", c.body).body, c.reply) << c.body;
    // No detail 1 exists yet, and still the reply is the check's text and not "Data not found":
    // the body is checked before the row is looked for.
    EXPECT_EQ(call("PUT", "/transaksidetails/1", c.body).body, c.reply) << c.body;
  }
  EXPECT_EQ(count_details(), 0);

  // Apart from zero and the 32-bit range the numbers are free, so month 13 and month -1 are both
  // stored. The Id 9 in the first body is ignored.
  for (const std::string body :
       {R"({"Id":9,"ID_TRANSAKSI":1,"Bulan":13,"Cicilan":5})", R"({"Id_Transaksi":1,"Bulan":-1,"Cicilan":5})"}) {
    const auto response = call("POST", "/transaksidetails/", body);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.body, R"("Successfully save data")");
  }
  // Ids 1 and 2 also show that the refused bodies above never reached an insert, which would have
  // used up numbers of the sequence.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || id__transaksi || ':' || bulan, ',' ORDER BY id) "
                "FROM transaksi_details"),
            "1:1:13,2:1:-1");

  // 2147483647 is the largest value a 32-bit column holds; one more was refused as missing above.
  const auto at_bound = call("POST", "/transaksidetails/", R"({"Id_Transaksi":1,"Bulan":1,"Cicilan":2147483647})");
  EXPECT_EQ(at_bound.body, R"("Successfully save data")");
  EXPECT_EQ(sql("SELECT cicilan FROM transaksi_details WHERE id = 3"), "2147483647");
}

TEST_F(TransaksiDetails, UpdateMovesAnInstalmentAndAnswersByThePathText) {
  for (int i = 1; i <= 7; ++i) add_detail(1, i);
  // "007" is read as the number 7 to find the row, while the reply repeats the path text as it
  // came. The body's Id_Transaksi moves the instalment from transaction 1 to 2.
  const auto response = call("PUT", "/transaksidetails/007", R"({"Id_Transaksi":2,"Bulan":12,"Cicilan":900})");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body, R"("Successfully update data with id  =  007")");
  EXPECT_EQ(sql("SELECT id__transaksi || ':' || bulan || ':' || cicilan FROM transaksi_details WHERE id = 7"),
            "2:12:900");

  // "abc" is no number and 8 is one past the seven rows added, and both end as a row not found.
  for (const std::string segment : {"abc", "8"}) {
    const auto missing = call("PUT", "/transaksidetails/" + segment, R"({"Id_Transaksi":2,"Bulan":1,"Cicilan":1})");
    EXPECT_EQ(missing.status(), 404) << segment;
    EXPECT_EQ(missing.body, R"("Data not found")") << segment;
  }
}

TEST_F(TransaksiDetails, FailedReadsAnswer500Error) {
  add_konsumen("ani");
  // Consumer, transaction and detail all exist before the table is dropped, so the error cannot be
  // mistaken for the "null" of an empty listing.
  add_detail(add_transaksi(1, "K-1"), 1);
  sql("DROP TABLE transaksi_details");
  for (const std::string target : {"/transaksidetails/", "/transaksidetails/1"}) {
    const auto response = call("GET", target);
    EXPECT_EQ(response.status(), 500) << target;
    EXPECT_EQ(response.body, R"("Error")") << target;
  }
}

}  // namespace
