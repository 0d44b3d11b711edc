// The consumer endpoints through the router (no sockets): reads against a real database of their
// own, writes against the real broker in a virtual host of their own.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "app/app_database.hpp"
#include "app/konsumen_support.hpp"

namespace {

using app_testing::call;
using konsumen_test::Captured;
using konsumen_test::konsumen_body;
using konsumen_test::konsumens_json;
using konsumen_test::kZeroTime;
using konsumen_test::ScopedEnv;

// Adds the quotes and escapes nothing, so it suits only text without quotes, backslashes or
// control characters.
std::string json_text(const std::string& text) { return "\"" + text + "\""; }

// ---- reads ----

using KonsumenReads = app_testing::AppTest;

// The row add_konsumen() writes, with its time stamps as "T".
std::string row_json(int64_t id, const std::string& name) {
  return R"({"Id":)" + std::to_string(id) + R"(,"Email":")" + name + R"(@example.com","Nik":"nik-)" + name +
         R"(","Full_name":")" + name + R"(","Legal_name":")" + name +
         R"( legal","Place_birth":"Bandung","Salary":5000,"Foto_ktp":"ktp.jpg","Foto_selfie":"selfie.jpg",)"
         R"("Date_birth":"1990-05-17T00:00:00Z","Created_date":"T","Updated_date":"T"})";
}

std::string without_stamps(const std::string& body) {
  // The pattern needs at least one character between the quotes, so an empty stamp stays as it is
  // and fails the comparison with row_json().
  static const std::regex stamp(R"re("(Created_date|Updated_date)":"[^"]+")re");
  return std::regex_replace(body, stamp, R"("$1":"T")");
}

// An empty result is the JSON value null with status 200, not [] or 404, and an id that is not a
// number is answered alike.
TEST_F(KonsumenReads, NoRowAnswersNull) {
  for (const std::string target : {"/konsumen/", "/konsumen/1", "/konsumen/abc"}) {
    SCOPED_TRACE(target);
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, "null");
  }
}

TEST_F(KonsumenReads, RowsComeBackAsArraysOfWholeRecords) {
  // Two rows, with ids 1 and 2 after the reset in SetUp(), show both the order of the full list
  // and that a read by id leaves the other row out.
  const int64_t ana = app_testing::add_konsumen("ana");
  const int64_t budi = app_testing::add_konsumen("budi");

  const auto all = call("GET", "/konsumen/");
  EXPECT_EQ(all.status(), 200);
  EXPECT_EQ(without_stamps(all.body), "[" + row_json(ana, "ana") + "," + row_json(budi, "budi") + "]");

  const auto one = call("GET", "/konsumen/" + std::to_string(budi));
  EXPECT_EQ(one.status(), 200);
  EXPECT_EQ(without_stamps(one.body), "[" + row_json(budi, "budi") + "]");

  for (const std::string target : {"/konsumen/999", "/konsumen/abc", "/konsumen/0"}) {
    SCOPED_TRACE(target);
    const auto none = call("GET", target);
    EXPECT_EQ(none.status(), 200);
    EXPECT_EQ(none.body, "null");
  }
}

// A read the database refuses is an error, not an empty answer.
TEST_F(KonsumenReads, FailedReadAnswersError) {
  app_testing::add_konsumen("ana");
  // With the table gone the query itself fails. The next test's SetUp() creates it again through
  // synchronise().
  app_testing::sql("DROP TABLE konsumens");
  for (const std::string target : {"/konsumen/", "/konsumen/1"}) {
    SCOPED_TRACE(target);
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status(), 500);
    EXPECT_EQ(reply.body, json_text("Error"));
  }
}

// ---- the check ----

using KonsumenCheck = app_testing::AppTest;

TEST_F(KonsumenCheck, FirstFailingRuleAnswersWithStatus200AndNothingIsPublished) {
  // The counter runs for the whole process, so the test compares it with its value at the start
  // instead of with 0.
  const int handed_before = app_testing::messages().handed();
  const std::string email_rule = "Email Must be a valid email address";
  // Each body is paired with the message expected. Where two fields are bad the earlier rule
  // answers: no Nik together with the Email nope gives the Nik message. Blanks alone count as
  // empty, while a blank beside an address breaks the address rule. The limits are tried one step
  // beyond: 2147483648 is 2^31, one above the largest signed 32-bit value, -2147483649 is one
  // below the smallest, and 65 digits are one more than a Nik may have.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Nik Can not be empty"},
      {"not json", "Nik Can not be empty"},
      {"[1,2]", "Nik Can not be empty"},
      {konsumen_body({{"Nik", std::nullopt}, {"Email", R"("nope")"}}), "Nik Can not be empty"},
      {konsumen_body({{"Full_name", R"("  ")"}}), "Full_name Can not be empty"},
      {konsumen_body({{"Full_name", R"("\u00a0\u3000")"}}), "Full_name Can not be empty"},
      {konsumen_body({{"Legal_name", std::nullopt}}), "Legal_name Can not be empty"},
      {konsumen_body({{"Email", R"("ana@example")"}}), email_rule},
      {konsumen_body({{"Email", R"("   ")"}}), "Email Can not be empty"},
      {konsumen_body({{"Email", "5"}}), "Email Can not be empty"},
      {konsumen_body({{"Email", R"(" ana@example.com")"}}), email_rule},
      {konsumen_body({{"Email", R"("ana@example.com ")"}}), email_rule},
      {konsumen_body({{"Email", R"("ana@example.com\n")"}}), email_rule},
      {konsumen_body({{"Email", R"("ana@-example.com")"}}), email_rule},
      {konsumen_body({{"Place_birth", std::nullopt}}), "Place_birth Can not be empty"},
      {konsumen_body({{"Date_birth", R"(" ")"}}), "Date_birth Can not be empty"},
      {konsumen_body({{"Salary", "0"}}), "Salary Can not be empty"},
      {konsumen_body({{"Salary", R"("5000")"}}), "Salary Can not be empty"},
      {konsumen_body({{"Salary", "5000.5"}}), "Salary Can not be empty"},
      {konsumen_body({{"Foto_ktp", std::nullopt}}), "Foto_ktp Can not be empty"},
      {konsumen_body({{"Foto_selfie", R"("")"}}), "Foto_selfie Can not be empty"},
      // What the table cannot hold counts as missing: a salary past the 32 bits of its column, a
      // text with U+0000 (the database's client would cut it there), a Nik past 64 characters.
      {konsumen_body({{"Salary", "2147483648"}}), "Salary Can not be empty"},
      {konsumen_body({{"Salary", "-2147483649"}}), "Salary Can not be empty"},
      {konsumen_body({{"Salary", "3000000000"}}), "Salary Can not be empty"},
      {konsumen_body({{"Full_name", R"("Ana\u0000Mallory")"}}), "Full_name Can not be empty"},
      {konsumen_body({{"Foto_ktp", R"("\u0000")"}}), "Foto_ktp Can not be empty"},
      {konsumen_body({{"Nik", '"' + std::string(65, '7') + '"'}}), "Nik Can not be empty"},
      {konsumen_body({{"Nik", '"' + std::string(3000, '7') + '"'}, {"Email", R"("nope")"}}), "Nik Can not be empty"},
  };
  for (const auto& [body, text] : cases) {
    // Creation and update must answer each body alike. The table is empty, so the update is
    // checked without a row 5.
    for (const auto& [method, target] : {std::pair{"POST", "/konsumen/"}, std::pair{"PUT", "/konsumen/5"}}) {
      SCOPED_TRACE(std::string(method) + " " + body);
      const auto reply = call(method, target, body);
      EXPECT_EQ(reply.status(), 200);
      EXPECT_EQ(reply.body, json_text(text));
    }
  }
  EXPECT_EQ(app_testing::messages().handed(), handed_before) << "a body that fails the check was published";
}

// ---- writes ----

class KonsumenWrites : public konsumen_test::ScratchBrokerTest {
 protected:
  // The routes' sender passes the messages on to the test's broker.
  void sender_changed(controllers::MessageSender* sender) override { app_testing::messages().forward_to(sender); }

  void SetUp() override {
    ScratchBrokerTest::SetUp();
    // A skip or fatal failure inside the base SetUp() returns only from that function, so it is
    // checked here before more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    std::string reason;
    ASSERT_TRUE(app_testing::open_database(reason)) << reason;  // the routes are bound to it
    use_broker();                                               // the handlers publish through it
  }
};

TEST_F(KonsumenWrites, ValidCreationPutsTheRawBodyOnBothQueues) {
  // A date that is no date and a negative salary pass; the bytes go out as they came.
  const std::string body = konsumen_body({{"Date_birth", R"("17/05/1990")"}, {"Salary", "-5"}}) + "\n\t ";
  // The trailing newline, tab and blank would be lost if the handler parsed the body and wrote it
  // anew, so the equality below shows that the raw bytes were sent.
  const auto reply = call("POST", "/konsumen/", body);
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body, json_text("Successfully insert data"));

  amqp_test::RawBroker broker(url_);
  for (const char* queue : {"createKonsumens", "sendEmailToKonsumens"}) {
    SCOPED_TRACE(queue);
    const auto message = broker.get(queue);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, body);
    // Equality, not a bit test: a further property, such as a delivery mode, would fail here.
    EXPECT_EQ(message->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
    EXPECT_EQ(message->content_type, "text/plain");
    // The first get took the message off the queue, so a second one would mean a duplicate
    // publish.
    EXPECT_FALSE(broker.get(queue).has_value());
  }
}

TEST_F(KonsumenWrites, ValidUpdatePublishesTheRecordAndEchoesTheIdText) {
  const std::string body = konsumen_body({{"Date_birth", R"("17/05/1990")"}});
  // Route text and the id expected in the record: the reply repeats 007 as sent while the record
  // carries 7, and abc becomes 0. The slashed date does not parse, hence kZeroTime in each record.
  const std::vector<std::pair<std::string, std::string>> ids = {{"007", "7"}, {"42", "42"}, {"abc", "0"}};
  amqp_test::RawBroker broker(url_);
  for (const auto& [text, number] : ids) {
    SCOPED_TRACE(text);
    const auto reply = call("PUT", "/konsumen/" + text, body);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.body, json_text("Successfully update data with id " + text));
    const auto message = broker.get("updateKonsumens");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, konsumens_json(number, kZeroTime));
  }
}

TEST_F(KonsumenWrites, BrokerDownAnswersErrorAfterEveryAttempt) {
  // The two addresses fail differently: one port has no listener, the other accepts the connection
  // first. The listener is declared outside the loop so that its count can be read at the end.
  konsumen_test::HangUpListener hanging_up;
  const std::vector<std::string> urls = {
      "amqp://127.0.0.1:" + std::to_string(konsumen_test::closed_port()) + "/",
      "amqp://127.0.0.1:" + std::to_string(hanging_up.port()) + "/",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    use_broker(url);
    Captured out(1);
    Captured err(2);
    const auto created = call("POST", "/konsumen/", konsumen_body());
    const auto updated = call("PUT", "/konsumen/5", konsumen_body());
    // The operator learns which queue failed; the client only "Error".
    const std::string logged = out.stop();
    // Only the creation's queue is looked for: the logger may hold back further lines from the
    // same call site within a second, so the update need not have a line of its own.
    EXPECT_NE(logged.find("[E]  Publishing on \"createKonsumens\" failed: "), std::string::npos) << logged;
    EXPECT_EQ(err.stop().find(" [x] Sent"), std::string::npos);
    EXPECT_EQ(created.status(), 500);
    EXPECT_EQ(created.body, json_text("Error"));
    EXPECT_EQ(updated.status(), 500);
    EXPECT_EQ(updated.body, json_text("Error"));
  }
  EXPECT_GE(hanging_up.accepted(), 1) << "the publishing connection was tried";
}

// The creation fails when either publish fails, and the other one is still made.
TEST_F(KonsumenWrites, OneRefusedPublishFailsTheCreationButNotTheOther) {
  // Each queue refuses once, so neither publish may depend on the other's success, whichever is
  // made first.
  const std::vector<std::pair<std::string, std::string>> cases = {{"createKonsumens", "sendEmailToKonsumens"},
                                                                  {"sendEmailToKonsumens", "createKonsumens"}};
  const std::string body = konsumen_body();
  for (const auto& [refusing, other] : cases) {
    SCOPED_TRACE(refusing);
    amqp_test::RawBroker broker(url_);
    // The second round needs both removals: sendEmailToKonsumens is left from the first as the
    // publisher declared it, and declaring it durable over that would clash.
    broker.remove(other);
    broker.remove(refusing);
    // The publisher declares its queues non-durable, so this durable one makes its declaration
    // fail, and that publish alone is refused.
    broker.declare(refusing, /*durable=*/true);
    const auto reply = call("POST", "/konsumen/", body);
    EXPECT_EQ(reply.status(), 500);
    EXPECT_EQ(reply.body, json_text("Error"));
    const auto message = broker.get(other);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, body);
    EXPECT_EQ(broker.count(refusing), 0u);
    broker.remove(refusing);
  }
}

}  // namespace
