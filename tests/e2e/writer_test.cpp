// The records writer in the built binary (RECORDS_WRITER=on) against the real broker and a
// database of its own: what the API queues ends up in table "konsumens"; a repeated creation
// writes one row and one welcome mail even with two writers at once; the mail follows the stored
// row, and a creation for a stored Nik is refused; a message it cannot write lands on its
// ".rejected" queue at once and the writer goes on; the queues are declared as BROKER_QUEUES says,
// and a clashing declaration gets a line saying what to do.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_helper.hpp"
#include "e2e/http_support.hpp"
#include "e2e/worker_support.hpp"
#include "orm/scratch_database.hpp"
#include "support/ports.hpp"

namespace {

using namespace worker_test;
using http_test::request;
using testing_support::ScratchDatabase;

// The rejected queues below carry the name of their source queue plus a suffix, so the pairs have
// to be changed together.
const std::string kCreate = "createKonsumens";
const std::string kUpdate = "updateKonsumens";
const std::string kCreateRejected = "createKonsumens.rejected";
const std::string kUpdateRejected = "updateKonsumens.rejected";

std::string konsumen_body_dated(const std::string& nik, const std::string& date, const std::string& name = "Ani") {
  return R"({"Email":")" + nik + R"(@example.com","Nik":")" + nik + R"(","Full_name":")" + name +
         R"(","Legal_name":"Ani Legal","Place_birth":"Bandung","Salary":5000,"Foto_ktp":"ktp.jpg",)"
         R"("Foto_selfie":"selfie.jpg","Date_birth":")" +
         date + R"("})";
}

std::string konsumen_body(const std::string& nik, const std::string& name = "Ani") {
  return konsumen_body_dated(nik, "1990-05-17", name);
}

// Letters and digits at random: a name the database cannot compress below an index row's limit.
std::string incompressible_name(size_t length, unsigned seed) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::string name;
  for (size_t i = 0; i < length; ++i) name += alphabet[random() % alphabet.size()];
  return name;
}

// Whether a declaration of `queue` with these attributes is accepted, on a connection of its own:
// the broker refuses (406) one that differs from the existing queue.
bool declaration_accepted(const std::string& queue, bool durable, const std::string& queue_type = "") {
  // A refused declaration makes the broker close the channel, so the question is asked on a
  // separate connection that can be thrown away.
  const auto url = amqp_test::broker_url();
  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  bool accepted = false;
  // The login is tried only once the socket is open. If either step fails, the function returns
  // false, just as for a refusal.
  if (amqp_socket_open(socket, url.host.c_str(), url.port) == AMQP_STATUS_OK &&
      amqp_login(connection, url.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, url.user.c_str(),
                 url.password.c_str())
              .reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_channel_open(connection, 1);
    // The argument table only points to this entry, so the entry has to live until the declaration
    // has been sent.
    amqp_table_entry_t entry{};
    amqp_table_t arguments = amqp_empty_table;
    // Without a type no argument is sent at all, which is how the transient and durable queues are
    // compared.
    if (!queue_type.empty()) {
      entry.key = amqp_cstring_bytes("x-queue-type");
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = amqp_cstring_bytes(queue_type.c_str());
      arguments = amqp_table_t{1, &entry};
    }
    // The declaration is not passive, because a passive one would not compare the attributes. The
    // price is that a missing queue is created and counts as accepted. A null result means the
    // broker refused.
    accepted = amqp_queue_declare(connection, 1, amqp_cstring_bytes(queue.c_str()), 0, durable ? 1 : 0, 0, 0,
                                  arguments) != nullptr;
    // After a refusal the broker has already closed the channel, so it is closed here only on
    // success.
    if (accepted) amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(connection);
  return accepted;
}

// Each test gets a fresh database and no leftover queues, and the services it starts are kept in a
// list that is emptied before the queues are removed.
class RecordsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WORKER_SERVERS();
    REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
    remove_queues();
    // Created here and not as a plain member, so that it happens only after the required settings
    // have been checked.
    database_.emplace();
  }
  void TearDown() override {
    // The services go first; one still running would be using the queues while they are deleted.
    services_.clear();
    remove_queues();
  }

  static void remove_queues() {
    amqp_test::RawBroker raw;
    if (!raw.ok()) return;
    // The mail queue is included because the same binary declares it as well, in the mode under
    // test.
    for (const std::string& queue : {kCreate, kUpdate, kCreateRejected, kUpdateRejected, kQueue}) raw.remove(queue);
  }

  Env service_env(const Env& extra = {}) {
    Env env = worker_env(relay_);
    env["DATABASE_SOURCE"] = database_->source();
    env["RECORDS_WRITER"] = "on";
    // These settings are listed without a value so that each test starts from the defaults and
    // chooses its own.
    env["BROKER_QUEUES"] = std::nullopt;
    env["HTTP_LISTEN"] = std::nullopt;
    env["API_TOKEN"] = std::nullopt;
    env["APP_RUNMODE"] = std::nullopt;
    env["APP_CONFIG_PATH"] = std::nullopt;
    // Applied last, so a test's own value wins: {"BROKER_QUEUES", "durable"} replaces the empty
    // entry above.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Starts a service and waits until its writer has subscribed.
  testing_support::Process& start(const Env& extra = {}) {
    // The list owns the process. The reference returned points to the process itself and not to
    // the list's slot, so it stays valid when another service is added.
    services_.push_back(start_worker(service_env(extra), workdir_));
    auto& service = *services_.back();
    // A function that returns a value cannot use a fatal assertion, so a late start is recorded
    // and the test goes on with its output in the log.
    EXPECT_TRUE(service.wait_for_err("Writing consumer records", 60s)) << service.out() << service.err();
    return service;
  }

  // Starts a service with the API on a port of its own and waits until it answers.
  uint16_t start_with_api(const Env& extra = {}) {
    const uint16_t port = testing_support::closed_port();
    Env env = extra;
    env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    start(env);
    // Any answer will do, whatever its status; this only shows that the API is listening.
    EXPECT_TRUE(wait_until([&] { return request(port, "GET", "/konsumen/").has_value(); }, 30s));
    return port;
  }

  // With two services either one may log a given message, so counts are taken over the output of
  // both.
  std::string err_of_all() const {
    std::string all;
    for (const auto& service : services_) all += service->err();
    return all;
  }

  // Values come back as text, which is why the counts are compared with "1" and not with a number.
  std::vector<std::string> column(const std::string& sql) { return database_->must(sql); }

  Relay relay_;
  TempDir workdir_;
  std::optional<ScratchDatabase> database_;
  // Declared last and so destroyed first, before the database, the directory and the relay the
  // processes were started with.
  std::vector<std::unique_ptr<testing_support::Process>> services_;
};

TEST_F(RecordsWriter, APostShowsUpInTheListAndAPutChangesItKeepingTheCreationTime) {
  const uint16_t port = start_with_api();
  const auto posted = request(port, "POST", "/konsumen/", konsumen_body("3201010101900001"));
  ASSERT_TRUE(posted);
  // The reply comes when the creation has been queued, not when the row exists, hence the polling
  // that follows.
  EXPECT_EQ(posted->body, R"("Successfully insert data")");

  // Kept outside the lambda so that a timeout can show the last list received.
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto got = request(port, "GET", "/konsumen/");
        listed = got ? got->body : "";
        return listed.find("3201010101900001") != std::string::npos;
      },
      30s))
      << listed << err_of_all();
  // The birthday was sent as a bare date and is listed as midnight UTC of that day.
  EXPECT_NE(listed.find(R"("Date_birth":"1990-05-17T00:00:00Z")"), std::string::npos) << listed;
  // The reply to the POST does not tell the id, so it is read from the table for the requests
  // below.
  const auto ids = column("SELECT id FROM konsumens WHERE nik = '3201010101900001'");
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  // Both times are noted before the PUT, as text, so that the later comparison is exact.
  const auto created = column("SELECT created_date::text FROM konsumens WHERE id = " + id);
  const auto first_update = column("SELECT updated_date::text FROM konsumens WHERE id = " + id);

  const auto put = request(port, "PUT", "/konsumen/" + id, konsumen_body("3201010101900001", "Ani Changed"));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "\"Successfully update data with id " + id + "\"");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto got = request(port, "GET", "/konsumen/" + id);
        return got && got->body.find("Ani Changed") != std::string::npos;
      },
      30s))
      << err_of_all();
  EXPECT_EQ(column("SELECT created_date::text FROM konsumens WHERE id = " + id), created);
  // The database compares the timestamps itself and counts the row only if the update is strictly
  // later than the first one.
  EXPECT_EQ(column("SELECT count(*) FROM konsumens WHERE id = " + id + " AND updated_date > '" + first_update[0] + "'"),
            std::vector<std::string>{"1"});
  // Still one row, so the PUT changed the record and did not add another.
  EXPECT_EQ(column("SELECT count(*) FROM konsumens"), std::vector<std::string>{"1"});
}

TEST_F(RecordsWriter, RepeatedCreationsWriteOneRowEvenWithTwoWritersAtOnce) {
  // Queued first, so that both writers find copies of the same creation at the same moment.
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    raw.declare(kCreate, /*durable=*/false);
    for (int copy = 0; copy < 3; ++copy)
      for (int i = 0; i < 30; ++i) raw.publish(kCreate, konsumen_body("77000" + std::to_string(i)));
  }
  start();
  start();
  ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "Skipped a creation") == 60; }, 60s)) << err_of_all();
  EXPECT_EQ(column("SELECT count(*) FROM konsumens"), std::vector<std::string>{"30"});
  EXPECT_EQ(column("SELECT count(DISTINCT nik) FROM konsumens"), std::vector<std::string>{"30"});
  amqp_test::RawBroker raw;
  EXPECT_EQ(raw.count(kCreate), 0u);
  EXPECT_EQ(count_of(err_of_all(), "Set aside"), 0u) << err_of_all();

  // One welcome mail per consumer: the repeats asked for none.
  ASSERT_TRUE(relay_.wait_for_mails(30, 60s)) << err_of_all();
  ASSERT_TRUE(wait_until([&] { return raw.count(kQueue) == 0; }, 30s));
  EXPECT_EQ(count_of(err_of_all(), "Received a message: "), 30u);
  std::set<std::string> recipients;
  for (const std::string& mail : relay_.mails()) recipients.insert(relay_header(mail, "X-RcptTo"));
  EXPECT_EQ(relay_.mails().size(), 30u);
  EXPECT_EQ(recipients.size(), 30u);
}

TEST_F(RecordsWriter, TheWelcomeMailFollowsTheStoredRowAndAStoredNikIsRefused) {
  const uint16_t port = start_with_api();
  // A date that is no date passes the check, but the table takes no consumer without one: the
  // creation is answered, set aside by the writer, and mails nobody.
  const auto undated = request(port, "POST", "/konsumen/", konsumen_body_dated("6600001", "17/05/1990"));
  ASSERT_TRUE(undated);
  EXPECT_EQ(undated->status, 200);
  EXPECT_EQ(undated->body, R"("Successfully insert data")");
  ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "Set aside a message of createKonsumens") == 1; }, 30s))
      << err_of_all();
  EXPECT_NE(err_of_all().find("on createKonsumens.rejected: the database refused it: null value in column"),
            std::string::npos)
      << err_of_all();

  const auto first = request(port, "POST", "/konsumen/", konsumen_body("6600002"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"("Successfully insert data")");
  // The mail is asked for only once the row is stored.
  ASSERT_TRUE(relay_.wait_for_mails(1, 30s)) << err_of_all();
  EXPECT_EQ(column("SELECT count(*) FROM konsumens WHERE nik = '6600002'"), std::vector<std::string>{"1"});

  const auto again = request(port, "POST", "/konsumen/", konsumen_body("6600002", "Someone Else"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, R"("Nik already registered")");

  // A later creation's mail comes after anything the refused ones could have asked for.
  ASSERT_TRUE(request(port, "POST", "/konsumen/", konsumen_body("6600003")));
  ASSERT_TRUE(relay_.wait_for_mails(2, 30s)) << err_of_all();
  amqp_test::RawBroker raw;
  ASSERT_TRUE(wait_until([&] { return raw.count(kQueue) == 0 && raw.count(kCreate) == 0; }, 30s));
  std::vector<std::string> recipients;
  for (const std::string& mail : relay_.mails()) recipients.push_back(relay_header(mail, "X-RcptTo"));
  EXPECT_EQ(recipients, (std::vector<std::string>{"6600002@example.com", "6600003@example.com"}));
  EXPECT_EQ(column("SELECT full_name FROM konsumens WHERE nik = '6600002'"), std::vector<std::string>{"Ani"});
  EXPECT_EQ(raw.count(kCreateRejected), 1u);
}

// A creation whose row was stored but whose mail was not yet confirmed when its writer stopped
// comes back from the broker marked redelivered: it meets its own row and mails. A repeat that
// the broker hands out for the first time, or a redelivered one whose row holds other data, does
// not.
TEST_F(RecordsWriter, ARedeliveredCreationThatFindsItsOwnRowMailsAndRepeatsDoNot) {
  const auto synced = testing_support::run(testing_support::danaloka_binary(),
                                           {.args = {"orm", "syncdb"}, .env = service_env()});
  ASSERT_EQ(synced.exit_status, 0) << synced.out << synced.err;
  column("INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
         "date_birth, created_date, updated_date) VALUES ('4400001@example.com', '4400001', 'Ani', 'Ani Legal', "
         "'Bandung', 5000, 'ktp.jpg', 'selfie.jpg', '1990-05-17', now(), now()) RETURNING id");
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    raw.declare(kCreate, /*durable=*/false);
    amqp_test::RawBroker stopped_writer;
    raw.publish(kCreate, konsumen_body("4400001"));
    raw.publish(kCreate, konsumen_body("4400001", "Not Ani"));
    // Both are queued before the other connection takes them (the count may lag the publishes).
    ASSERT_TRUE(wait_until([&] { return raw.count(kCreate) == 2; }, 10s));
    ASSERT_TRUE(stopped_writer.hold(kCreate));
    ASSERT_TRUE(stopped_writer.hold(kCreate));
    raw.publish(kCreate, konsumen_body("4400001"));  // a repeat of the same request
  }  // the held two go back, redelivered

  start();
  ASSERT_TRUE(relay_.wait_for_mails(1, 30s)) << err_of_all();
  ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "Skipped a creation") == 2; }, 30s)) << err_of_all();
  amqp_test::RawBroker raw;
  ASSERT_TRUE(wait_until([&] { return raw.count(kQueue) == 0 && raw.count(kCreate) == 0; }, 30s));
  EXPECT_EQ(count_of(err_of_all(), "Received a message: "), 1u) << err_of_all();
  ASSERT_EQ(relay_.mails().size(), 1u);
  EXPECT_EQ(relay_header(relay_.mails()[0], "X-RcptTo"), "4400001@example.com");
  EXPECT_EQ(column("SELECT count(*) FROM konsumens"), std::vector<std::string>{"1"});
}

// Data the database refuses is set aside at once, with the reason the database gave, however many
// such messages come: the valid ones behind them are written all the same.
TEST_F(RecordsWriter, PoisonMessagesAreSetAsideAtOnceAndTheValidOnesBehindThemAreWritten) {
  start({{"REJECTED_TTL", "2d"}});
  // An index that cannot hold a long name: each such row is refused with SQLSTATE 54000.
  column("CREATE INDEX konsumens_full_name ON konsumens (full_name)");
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    for (int i = 0; i < 8; ++i) {
      raw.publish(kCreate, konsumen_body("99" + std::to_string(i), incompressible_name(3000, i)));
      raw.publish(kCreate, konsumen_body(std::string(3000, '9') + std::to_string(i)));  // a Nik past 64 digits
    }
    for (int i = 0; i < 40; ++i) raw.publish(kCreate, konsumen_body("33" + std::to_string(i)));
  }
  EXPECT_TRUE(
      wait_until([&] { return column("SELECT count(*) FROM konsumens") == std::vector<std::string>{"40"}; }, 30s))
      << err_of_all();
  amqp_test::RawBroker raw;
  ASSERT_TRUE(wait_until([&] { return raw.count(kCreateRejected) == 16; }, 30s)) << err_of_all();
  EXPECT_EQ(count_of(err_of_all(), "goes back to the queue"), 0u) << err_of_all();
  std::map<std::string, int> reasons;
  while (const auto set_aside = raw.get(kCreateRejected)) {
    const auto& reason = std::get<std::string>(set_aside->headers.at("x-danaloka-rejected-reason"));
    ++reasons[reason.substr(0, reason.find(" exceeds"))];
    EXPECT_EQ(set_aside->expiration, "172800000");  // REJECTED_TTL, per message
  }
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"fails the consumer check: Nik Can not be empty", 8},
                                                 {"the database refused it: index row size 3016", 8}}));
}

// A failure about the database rather than the message (here a table that is missing for a
// while, as before a schema synchronisation) is retried with a pause, never set aside, and the
// messages are written once the table is back.
TEST_F(RecordsWriter, AFailureThatMayPassIsRetriedAndNeverSetAside) {
  start();
  column("ALTER TABLE konsumens RENAME TO konsumens_away");
  {
    amqp_test::RawBroker raw;
    ASSERT_TRUE(raw.ok());
    for (int i = 0; i < 3; ++i) raw.publish(kCreate, konsumen_body("55" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "goes back to the queue") >= 6; }, 30s)) << err_of_all();
  column("ALTER TABLE konsumens_away RENAME TO konsumens");
  EXPECT_TRUE(
      wait_until([&] { return column("SELECT count(*) FROM konsumens") == std::vector<std::string>{"3"}; }, 60s))
      << err_of_all();
  EXPECT_EQ(count_of(err_of_all(), "et aside a message"), 0u) << err_of_all();
  EXPECT_EQ(amqp_test::RawBroker().count(kCreate), 0u);
}

TEST_F(RecordsWriter, MessagesItCannotWriteAreSetAsideAndTheWriterGoesOn) {
  struct Case {
    std::string queue;
    std::string body;
    std::string rejected_queue;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {kCreate, "not json {", kCreateRejected, "not a JSON object"},
      {kCreate, R"({"Email":"x@example.com"})", kCreateRejected, "fails the consumer check: Nik Can not be empty"},
      {kUpdate, "[1, 2]", kUpdateRejected, "not a JSON object"},
      {kUpdate,
       R"({"Id":999999,"Email":"a@example.com","Nik":"1","Full_name":"A","Legal_name":"A",)"
       R"("Place_birth":"B","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"})",
       kUpdateRejected, "no consumer has Id 999999"},
  };
  auto& service = start();
  amqp_test::RawBroker raw;
  ASSERT_TRUE(raw.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue + ": " + c.body);
    raw.publish(c.queue, c.body);
    const std::string line = "Set aside a message of " + c.queue + " on " + c.rejected_queue + ": " + c.reason + "\n";
    ASSERT_TRUE(service.wait_for_err(line, 30s)) << service.err();
    ASSERT_TRUE(wait_until([&] { return raw.count(c.rejected_queue) == 1; }, 30s));
    const auto set_aside = raw.get(c.rejected_queue);
    ASSERT_TRUE(set_aside);
    EXPECT_EQ(set_aside->body, c.body);
    EXPECT_EQ(set_aside->expiration, "2592000000");  // kept 30 days unless REJECTED_TTL says otherwise
    EXPECT_EQ(set_aside->headers.at("x-danaloka-rejected-reason"), platform::amqp::HeaderValue(c.reason));
    EXPECT_EQ(raw.count(c.queue), 0u);
  }
  // And the next good message is written.
  raw.publish(kCreate, konsumen_body("5500001"));
  EXPECT_TRUE(
      wait_until([&] { return column("SELECT count(*) FROM konsumens") == std::vector<std::string>{"1"}; }, 30s))
      << service.err();
  EXPECT_TRUE(service.running());
}

TEST_F(RecordsWriter, TheDefaultModeDeclaresTheQueuesAsBefore) {
  const uint16_t port = start_with_api();
  ASSERT_TRUE(request(port, "POST", "/konsumen/", konsumen_body("8800001")));
  {
    amqp_test::RawBroker raw;
    // One bad message for each source queue, so that both rejected queues are in use before their
    // attributes are checked.
    raw.publish(kCreate, "not json");
    raw.publish(kUpdate, "not json");
  }
  ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "Set aside a message") == 2; }, 30s)) << err_of_all();
  for (const std::string& queue : {kCreate, kUpdate, kCreateRejected, kUpdateRejected, kQueue}) {
    SCOPED_TRACE(queue);
    // Asking both ways matters: accepting the right attributes could also mean a newly created
    // queue, and the refusal of the others confirms what it is.
    EXPECT_TRUE(declaration_accepted(queue, /*durable=*/false)) << "not the plain transient queue";
    EXPECT_FALSE(declaration_accepted(queue, /*durable=*/true));
  }
}

TEST_F(RecordsWriter, EachModeDeclaresItsOwnKindOfQueue) {
  struct Case {
    std::string mode;
    std::string queue_type;
  };
  // The durable mode is expected to declare no queue type, while the quorum mode has to name it.
  for (const Case& c : {Case{"durable", ""}, Case{"quorum", "quorum"}}) {
    SCOPED_TRACE(c.mode);
    // Queues left from the previous mode would clash with the new declarations and end the service
    // at its start.
    remove_queues();
    start({{"BROKER_QUEUES", c.mode}});
    {
      amqp_test::RawBroker raw;
      raw.publish(kCreate, "not json");
    }
    ASSERT_TRUE(wait_until([&] { return count_of(err_of_all(), "Set aside a message") == 1; }, 30s)) << err_of_all();
    // The rejected queue for updates is left out, as this test sends no bad update.
    for (const std::string& queue : {kCreate, kUpdate, kCreateRejected, kQueue}) {
      SCOPED_TRACE(queue);
      EXPECT_TRUE(declaration_accepted(queue, /*durable=*/true, c.queue_type));
      EXPECT_FALSE(declaration_accepted(queue, /*durable=*/false));
    }
    // Stops the service before the next round deletes its queues, and empties the list so that the
    // count of set-aside lines starts again from zero.
    services_.clear();
  }
}

TEST_F(RecordsWriter, AClashingDeclarationSaysWhatToDoAndEndsTheStart) {
  // One queue belongs to the mailing side and the other to the records writer, so both
  // declarations are shown to give the advice.
  for (const std::string& queue : {kQueue, kCreate}) {
    SCOPED_TRACE(queue);
    remove_queues();
    {
      amqp_test::RawBroker raw;
      raw.declare(queue, /*durable=*/false);
    }
    // Started directly, because start() would wait for the subscription line and this service is
    // expected to exit before printing it.
    auto service = start_worker(service_env({{"BROKER_QUEUES", "durable"}}), workdir_);
    const auto finished = service->wait(60s);
    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_NE(finished.err.find("Failed to declare a queue: Exception (406)"), std::string::npos) << finished.err;
    EXPECT_NE(finished.err.find("The queue \"" + queue +
                                "\" already exists with other attributes than BROKER_QUEUES=durable declares: delete "
                                "the queue, or set BROKER_QUEUES to the mode it was declared with"),
              std::string::npos)
        << finished.err;
  }
}

}  // namespace
