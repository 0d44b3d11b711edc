/*
 * Gives application tests a PostgreSQL database made for their process and drives the router in
 * memory, so a test passes a method, target and body and gets the reply without a socket.
 * AppTest::SetUp() calls open_database(), which creates, registers and starts the database. Only
 * after that may db(), services() and api() be used, since the router is bound to the database on
 * its first use. Requests then go through handle(), which also drains streamed bodies. The
 * database name is the state shared with the environment that drops it at the end.
 */
#include "app_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "models/konsumen.hpp"
#include "models/registration.hpp"
#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "routers/routers.hpp"
#include "support/servers.hpp"
#include "web/run_now.hpp"

namespace app_testing {
namespace {

std::string database_name;

// Runs one command on the administration connection.
bool admin(const std::string& command, std::string& reason) {
  // PQconnectdb hands back a connection object even when connecting fails, so both branches reach
  // PQfinish. The error text belongs to the result or the connection and is copied into reason
  // before either is freed.
  PGconn* connection = PQconnectdb(testing_support::env("DANALOKA_PG_ADMIN_SOURCE").c_str());
  bool done = PQstatus(connection) == CONNECTION_OK;
  if (done) {
    PGresult* result = PQexec(connection, command.c_str());
    // Only a command that returns no rows passes: a SELECT would end as PGRES_TUPLES_OK and count
    // as failed.
    done = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!done) reason = PQresultErrorMessage(result);
    PQclear(result);
  } else {
    reason = PQerrorMessage(connection);
  }
  PQfinish(connection);
  return done;
}

class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string ignored;
    // FORCE ends sessions still open, such as those of the started pool, which would otherwise
    // make the drop fail. The name is empty when no database was created.
    if (!database_name.empty()) admin("DROP DATABASE IF EXISTS " + database_name + " WITH (FORCE)", ignored);
  }
};
[[maybe_unused]] auto* const drop_at_exit = ::testing::AddGlobalTestEnvironment(new DropDatabase);

}  // namespace

bool open_database(std::string& reason) {
  static bool opened = false;
  static std::string failure;
  // One attempt per process: a failed first call is remembered, and later calls return the same
  // reason without creating a second database.
  if (opened || !failure.empty()) {
    reason = failure;
    return opened;
  }
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // A clock count of 123456789012 contributes 789012. The process id keeps the names of concurrent
  // processes apart, and lower-case letters, digits and underscores need no SQL quoting.
  const std::string name = "danaloka_app_" + std::to_string(::getpid()) + "_" + std::to_string(stamp % 1000000);
  if (!admin("CREATE DATABASE " + name, failure)) {
    reason = failure = "cannot create the test database: " + failure;
    return false;
  }
  // Set before the registrations, so the database is dropped at the end even if one of them fails.
  database_name = name;
  if (auto registered = models::register_models(); !registered) {
    reason = failure = registered.error();
    return false;
  }
  // A later dbname in the connection string overrides the earlier one.
  const std::string source = testing_support::env("DATABASE_SOURCE") + " dbname=" + name;
  if (auto registered = platform::orm::register_database("default", source); !registered) {
    reason = failure = registered.error();
    return false;
  }
  // The handlers' statements go through the pool, on io threads as main runs them.
  platform::orm::database("default")->start(io_threads().executor());
  opened = true;
  return true;
}

platform::orm::Database& db() { return *platform::orm::database("default"); }

testing_support::IoThreads& io_threads() {
  static testing_support::IoThreads threads;
  return threads;
}

std::string sql(const std::string& statement, const std::vector<platform::orm::Value>& args) {
  auto result = db().fetch(statement, args);
  EXPECT_TRUE(result.ok()) << statement << ": " << result.error();
  if (!result || result->rows.empty() || result->rows[0].empty()) return "";
  return result->rows[0][0].text;
}

// The fixed values are repeated in row_json() of the endpoint tests, and the two must change
// together. A failed insert fails the test and yields 0, which is no row's id, as ids start at 1.
int64_t add_konsumen(const std::string& name) {
  models::Konsumens row;
  row.Konsumen.Email = name + "@example.com";
  row.Konsumen.Nik = "nik-" + name;
  row.Konsumen.Full_name = name;
  row.Konsumen.Legal_name = name + " legal";
  row.Konsumen.Place_birth = "Bandung";
  row.Konsumen.Salary = 5000;
  row.Konsumen.Foto_ktp = "ktp.jpg";
  row.Konsumen.Foto_selfie = "selfie.jpg";
  row.Date_birth = platform::Time::from_civil({1990, 5, 17});
  auto id = io_threads().run(db().insert(row));
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : 0;
}

int64_t add_transaksi(int64_t id_konsumen, const std::string& kontrak, int64_t otr) {
  models::Transaksis row;
  row.Transaksi = models::Transaksi{id_konsumen, kontrak, otr, 50, 12, 7, "Motor"};
  auto id = io_threads().run(db().insert(row));
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : 0;
}

int64_t add_detail(int64_t id_transaksi, int64_t bulan, int64_t cicilan) {
  models::Transaksi_details row;
  row.Transaksi_detail = models::Transaksi_detail{id_transaksi, bulan, cicilan};
  auto id = io_threads().run(db().insert(row));
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : 0;
}

boost::asio::awaitable<platform::Status> TestSender::send(std::string_view queue, std::string body) {
  ++handed_;
  // Read once, so the null check and the call use the same pointer even if forward_to() changes it
  // meanwhile.
  controllers::MessageSender* target = target_;
  if (target == nullptr) co_return platform::Error::transient("publish: no broker for this test");
  co_return co_await target->send(queue, std::move(body));
}

TestSender& messages() {
  static TestSender sender;
  return sender;
}

const controllers::Services& services() {
  static const controllers::Services bound{.database = db(), .messages = messages()};
  return bound;
}

const platform::web::Router& api() {
  static const std::unique_ptr<platform::web::Router> router = [] {
    auto made = std::make_unique<platform::web::Router>();
    routers::register_routes(*made, services());
    routers::install_cors_filter(*made);
    return made;
  }();
  return *router;
}

namespace {

class CollectingWriter : public platform::web::BodyWriter {
 public:
  explicit CollectingWriter(std::vector<std::string>& pieces) : pieces_(pieces) {}
  boost::asio::awaitable<platform::Status> write(std::string_view piece) override {
    if (!piece.empty()) pieces_.emplace_back(piece);
    co_return platform::Status{};
  }

 private:
  std::vector<std::string>& pieces_;
};

Streamed handle(const std::string& method, const std::string& target, const std::string& body) {
  platform::web::Request request;
  request.method = method;
  request.target = target;
  request.body = body;
  request.headers.set("Origin", "http://client.test");
  Streamed reply{web_testing::handle_now(api(), request)};
  if (!reply.response.streamed()) return reply;
  reply.streamed = true;
  platform::web::BodyProducer producer = reply.response.take_producer();
  CollectingWriter writer(reply.pieces);
  reply.end = web_testing::run_now(producer(writer));
  for (const std::string& piece : reply.pieces) reply.response.body += piece;
  return reply;
}

}  // namespace

// The producer's final status is dropped here; a test that checks how a stream ended needs
// get_streamed().
platform::web::Response call(const std::string& method, const std::string& target, const std::string& body) {
  return handle(method, target, body).response;
}

Streamed get_streamed(const std::string& target) { return handle("GET", target, ""); }

void AppTest::SetUp() {
  REQUIRE_SERVER_SETTING("DANALOKA_PG_ADMIN_SOURCE");
  REQUIRE_SERVER_SETTING("DATABASE_SOURCE");
  std::string reason;
  ASSERT_TRUE(open_database(reason)) << reason;
  // Tables a test dropped come back; every test starts from empty tables and ids from 1.
  platform::orm::SyncOptions quiet;
  quiet.report = false;
  // Must precede the TRUNCATE, which fails if a table it names is missing.
  ASSERT_TRUE(platform::orm::synchronise(db(), quiet).ok());
  sql("TRUNCATE konsumens, transaksis, transaksi_details RESTART IDENTITY");
}

}  // namespace app_testing
