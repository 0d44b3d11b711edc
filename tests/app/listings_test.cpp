// The list routes read in keyset batches and streamed: bytes as a whole write gives them, pages,
// bad page parameters, and a database failure between batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app_database.hpp"
#include "controllers/replies.hpp"
#include "controllers/transaksi_details_controller.hpp"
#include "controllers/transaksis_controller.hpp"
#include "models/konsumen.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"
#include "web/run_now.hpp"

namespace {

using app_testing::add_konsumen;
using app_testing::call;
using app_testing::get_streamed;
using app_testing::sql;

// Fills the database through SQL, sends requests to the API in-process, and compares what the list
// routes answer with the same rows read by one statement and serialized at once. Owners of the
// generated rows follow from their numbers, so expected ids can be worked out by hand, which needs
// tables whose ids start at 1. Page tests follow the next-page links until a reply has none. The
// failure test replaces the receiver of the body with a writer that breaks the database between
// two reads.
class Listings : public app_testing::AppTest {};

// Consumers 1..konsumens, transactions 1..transaksis (round robin over the consumers) and
// `details` instalments (round robin over the transactions), made in SQL.
void fill(int64_t konsumens, int64_t transaksis, int64_t details) {
  // The running number goes into email, nik and the names, so no two consumers share them.
  sql("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
      "date_birth, created_date, updated_date) SELECT 'k' || i || '@example.com', 'nik' || i, 'Name ' || i, "
      "'Legal ' || i, 'Bandung', 5000 + i, 'ktp.jpg', 'selfie.jpg', date '1980-01-01' + i::int, now(), now() "
      "FROM generate_series(1, $1::bigint) i",
      {konsumens});
  // Transaction i belongs to consumer 1 + i % konsumens. With 1100 consumers and 2100
  // transactions, consumer 7 owns transactions 6 and 1106.
  sql("INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) SELECT 1 + i % $1::bigint, 'K-' || i, 1000, 50, 12, 7, 'Motor', now(), now() "
      "FROM generate_series(1, $2::bigint) i",
      {konsumens, transaksis});
  // The series starts at 0, so instalment i + 1 goes to transaction 1 + i % transaksis, and bulan
  // rises by one per round. With 2100 transactions, i = 0 is month 1 of transaction 1 and i = 2100
  // is its month 2. Here $1 is the transaction count, not the consumer count as above.
  sql("INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date) "
      "SELECT 1 + i % $1::bigint, 1 + i / $1::bigint, 100, now(), now() FROM generate_series(0, $2::bigint - 1) i",
      {transaksis, details});
}

// The rows of one statement, read whole.
template <class Row>
boost::asio::awaitable<std::string> read_into(std::string statement, platform::List<Row>& rows) {
  const auto read = co_await app_testing::db().raw(std::move(statement), {}, rows);
  co_return read.ok() ? std::string() : read.error();
}

template <class Row>
platform::List<Row> read_all(const std::string& statement) {
  platform::List<Row> rows;
  // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
  // do. After a failed read the test goes on with whatever rows holds.
  EXPECT_EQ(web_testing::run_now(read_into(statement, rows)), "");
  return rows;
}

template <class T>
std::string compact(const T& value) {
  return platform::json::write(value, platform::json::Layout::compact).value();
}

// The row counts lie above the batch size of 1,000 for all three tables, so each full listing has
// to join several batches without losing, repeating or reordering a row at the seams.
TEST_F(Listings, LongListingsAreStreamedInBatchesAsTheWholeWriteInIdOrder) {
  fill(1100, 2100, 2300);
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::string joined = std::string(controllers::kJoinedTransaksiQuery);
  const std::string details = std::string(controllers::kDetailQuery);
  // The shared query texts get their order clause here, because the byte comparison below depends
  // on the order of the rows.
  structs::GetTransaksiDetails both{read_all<structs::GetAllTransaksi>(joined + " order by transaksis.id"),
                                    read_all<models::Transaksi_details>(details + " order by transaksi_details.id")};
  // Consumer 7 has transactions 6 and 1106 and instalments 6, 1106 and 2106. The filtered listing
  // is short, yet its ids lie more than a batch apart.
  structs::GetTransaksiDetails of_one{
      read_all<structs::GetAllTransaksi>(joined + " where konsumens.id = 7 order by transaksis.id"),
      read_all<models::Transaksi_details>(details + " where id_konsumen = 7 order by transaksi_details.id")};
  const std::vector<Case> cases = {
      {"/konsumen/", compact(read_all<models::Konsumens>("SELECT * FROM konsumens order by id"))},
      {"/transaksi/", compact(both.Transaksis)},
      {"/transaksi/konsumen/7", compact(of_one.Transaksis)},
      {"/transaksidetails/", compact(both)},
      {"/transaksidetails/7", compact(of_one)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get_streamed(c.target);
    EXPECT_EQ(reply.response.status(), 200);
    EXPECT_TRUE(reply.end.ok()) << reply.end.error();
    // This holds for consumer 7 with two transactions as well: a listing with rows is streamed
    // however short it is.
    EXPECT_TRUE(reply.streamed);
    // A streamed reply is sent before its total size is known, so it carries no length.
    EXPECT_FALSE(reply.response.headers.contains("Content-Length"));
    EXPECT_EQ(reply.response.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.response.body, c.expected);
  }
  // More than one batch of 1,000 gives more than one piece.
  EXPECT_GE(get_streamed("/transaksidetails/").pieces.size(), 3u);
  EXPECT_GE(get_streamed("/konsumen/").pieces.size(), 2u);
}

// No rows are added, so the empty result is known before a byte is sent and the reply can go out
// whole, with the 4 bytes of null as its length. Asking for a page does not change that.
TEST_F(Listings, EmptyListingsAnswerNullWithALength) {
  for (const std::string target : {"/konsumen/", "/transaksi/", "/transaksi/konsumen/1", "/transaksidetails/",
                                   "/transaksidetails/1", "/konsumen/?limit=5", "/transaksidetails/?limit=2"}) {
    SCOPED_TRACE(target);
    const auto reply = get_streamed(target);
    EXPECT_FALSE(reply.streamed);
    EXPECT_EQ(reply.response.status(), 200);
    EXPECT_EQ(reply.response.body, "null");
    EXPECT_EQ(reply.response.headers.get("Content-Length"), "4");
  }
}

// Gives the bare array of the consumer listing a named member, so it can be read as a described
// struct.
struct KonsumenPage {
  platform::List<models::Konsumens> Rows;
};
// The JSON reader finds the member through this description, so the name here must match the key
// that konsumen_ids writes around the body.
BOOST_DESCRIBE_STRUCT(KonsumenPage, (), (Rows))

std::vector<int64_t> konsumen_ids(const std::string& body) {
  std::vector<int64_t> ids;
  const auto page = platform::json::read<KonsumenPage>("{\"Rows\":" + body + "}");
  // A list without a value counts as empty, so a body of null gives no ids.
  for (const auto& row : page.Rows.value_or(std::vector<models::Konsumens>{})) ids.push_back(row.Id);
  return ids;
}

// Follows the Link headers from `target`; returns every page's body.
std::vector<std::string> walk(std::string target) {
  std::vector<std::string> bodies;
  // The cap of 1000 pages ends the loop if a faulty link keeps leading to the same page.
  while (!target.empty() && bodies.size() < 1000) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status(), 200) << target;
    bodies.push_back(reply.body);
    const std::string link = reply.headers.get("Link");
    // Cleared before the link is looked at, so a page without a link ends the walk.
    target.clear();
    if (!link.empty()) {
      EXPECT_TRUE(link.starts_with("<") && link.ends_with(">; rel=\"next\"")) << link;
      // Takes the text between the angle brackets: in "</a>; ..." the '>' is at position 3, so 2
      // characters from position 1 give "/a".
      target = link.substr(1, link.find('>') - 1);
    }
  }
  return bodies;
}

// Both ends are included; from greater than to gives an empty list.
std::vector<int64_t> sequence(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

TEST_F(Listings, WalkingThePagesGivesEveryRowOnce) {
  fill(50, 40, 130);
  std::vector<int64_t> ids;
  const auto pages = walk("/konsumen/?limit=7");
  EXPECT_EQ(pages.size(), 8u);  // 7 full pages and one of 1
  for (const std::string& body : pages) {
    const auto page = konsumen_ids(body);
    EXPECT_LE(page.size(), 7u);
    ids.insert(ids.end(), page.begin(), page.end());
  }
  // The ids are joined in page order and not sorted, so this also shows that the order holds
  // across pages.
  EXPECT_EQ(ids, sequence(1, 50));

  // A page is read with one row more than its limit, so a full last page has no Link.
  const auto by_ten = walk("/konsumen/?limit=10");
  EXPECT_EQ(by_ten.size(), 5u);
  EXPECT_EQ(konsumen_ids(by_ten.back()), sequence(41, 50));
  // The row named by after is left out: after=45 starts at 46. Without a limit the rest comes in
  // one reply.
  EXPECT_EQ(konsumen_ids(call("GET", "/konsumen/?after=45").body), sequence(46, 50));
  const auto page = call("GET", "/konsumen/?limit=3&after=10");
  EXPECT_EQ(konsumen_ids(page.body), sequence(11, 13));
  // The link carries the last id on the page, 13, and not the first id of the next one.
  EXPECT_EQ(page.headers.get("Link"), "</konsumen/?limit=3&after=13>; rel=\"next\"");

  // The instalment listing pages the transactions and lists the instalments of those.
  std::vector<int64_t> transaksis;
  std::vector<int64_t> details;
  // The limit counts transactions. The first page holds transactions 1 to 6 but 24 instalments: 1
  // to 6, 41 to 46, 81 to 86 and 121 to 126.
  for (const std::string& body : walk("/transaksidetails/?limit=6")) {
    // 130 instalments over 40 transactions give each at least three, so no page lacks instalments
    // and none may be null.
    ASSERT_NE(body, "null");
    const auto reply = platform::json::read<structs::GetTransaksiDetails>(body);
    ASSERT_TRUE(reply.Transaksis && reply.Transaksi_details);
    EXPECT_LE(reply.Transaksis->size(), 6u);
    std::set<int64_t> on_page;
    for (const auto& row : *reply.Transaksis) {
      transaksis.push_back(row.Data_transaksi.Id_transaksi);
      on_page.insert(row.Data_transaksi.Id_transaksi);
    }
    for (const auto& detail : *reply.Transaksi_details) {
      details.push_back(detail.Id);
      EXPECT_TRUE(on_page.contains(detail.Transaksi_detail.Id_Transaksi)) << detail.Id;
    }
  }
  EXPECT_EQ(transaksis, sequence(1, 40));
  std::sort(details.begin(), details.end());  // in id order within each page
  // Sorting keeps duplicates, so equality shows that no instalment is missing or listed on two
  // pages.
  EXPECT_EQ(details, sequence(1, 130));
}

// There are no transactions here, and their routes still answer 400 instead of null: the
// parameters are checked before an empty result is reported.
TEST_F(Listings, BadPageParametersAnswer400) {
  add_konsumen("ani");
  // The inner quotes belong to the body, which is a JSON string.
  const std::string limit_text = "\"limit must be a whole number from 1 to 10000\"";
  const std::string after_text = "\"after must be a whole number from 0 to 9223372036854775807\"";
  struct Case {
    std::string query;
    std::string expected;
  };
  // 10001 and 9223372036854775808 are one above their upper bounds. In the last case both values
  // are valid alone, and the repetition is what is refused.
  const std::vector<Case> cases = {
      {"limit=0", limit_text},  {"limit=10001", limit_text},
      {"limit=-1", limit_text}, {"limit=abc", limit_text},
      {"limit=", limit_text},   {"limit=1.5", limit_text},
      {"after=-1", after_text}, {"after=9223372036854775808", after_text},
      {"after=x", after_text},  {"limit=2&limit=3", "\"limit must be given only once\""},
  };
  for (const std::string path :
       {"/konsumen/", "/transaksi/", "/transaksi/konsumen/1", "/transaksidetails/", "/transaksidetails/1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + "?" + c.query);
      const auto reply = get_streamed(path + "?" + c.query);
      EXPECT_FALSE(reply.streamed);
      EXPECT_EQ(reply.response.status(), 400);
      EXPECT_EQ(reply.response.body, c.expected);
    }
  }
}

// A writer whose first write makes every later read of the instalments fail.
class BreakingWriter : public platform::web::BodyWriter {
 public:
  boost::asio::awaitable<platform::Status> write(std::string_view piece) override {
    // The text collected so far doubles as the first-write flag. Renaming at this point, not
    // before the request, lets the reply begin normally.
    if (body.empty()) sql("ALTER TABLE transaksi_details RENAME TO transaksi_details_away");
    body += piece;
    // The writer reports success, so the error the producer ends with comes from the database and
    // not from the receiver.
    co_return platform::Status{};
  }
  std::string body;
};

TEST_F(Listings, ADatabaseFailureAfterTheFirstByteEndsTheBodyWithAnError) {
  // 1500 instalments are more than one batch of 1,000, so a read of them is still due after the
  // first write.
  fill(10, 1500, 1500);
  platform::web::Request request;
  request.method = "GET";
  request.target = "/transaksidetails/";
  // The request is handled directly so that the test can hand its own writer to the producer.
  auto response = web_testing::handle_now(app_testing::api(), request);
  ASSERT_TRUE(response.streamed());
  BreakingWriter writer;
  auto producer = response.take_producer();
  const platform::Status end = web_testing::run_now(producer(writer));
  // The name is put back before the checks, because the request at the end of the test needs the
  // table.
  sql("ALTER TABLE transaksi_details_away RENAME TO transaksi_details");
  EXPECT_FALSE(end.ok());
  EXPECT_TRUE(writer.body.starts_with("{\"Transaksis\":[")) << writer.body.substr(0, 100);
  // The closing brackets must be missing, so a client cannot take the cut-off text for a complete
  // document.
  EXPECT_FALSE(writer.body.ends_with("]}"));
  // The next request is served.
  EXPECT_TRUE(get_streamed("/transaksidetails/").end.ok());
}

}  // namespace
