#include "platform/orm/libpq.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/core/ascii.hpp"
#include "platform/orm/values.hpp"

namespace platform::orm {
namespace {

// libpq blocks for as long as the operating system lets a connect attempt run unless told.
constexpr const char* kConnectTimeoutSeconds = "10";
// A server that vanishes without closing the connection (a lost host, a cut network) is noticed
// by TCP keepalives after about a minute instead of the system's two hours.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};

void ignore_notice(void*, const char*) {}

// A connection the server closed (a restart, an administrator's kill) shows it only once its
// farewell and end of stream are read. An idle connection in good order has nothing waiting, which
// one peek tells; otherwise let libpq read what is waiting, twice, without blocking.
bool still_answers(PGconn* connection) {
  if (PQstatus(connection) != CONNECTION_OK) return false;
  char byte = 0;
  if (::recv(PQsocket(connection), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return true;
  for (int round = 0; round < 2; ++round) {
    if (PQstatus(connection) != CONNECTION_OK || PQconsumeInput(connection) == 0) return false;
    PQisBusy(connection);  // parses a waiting farewell message, which the notice hook drops
  }
  return PQstatus(connection) == CONNECTION_OK;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

ConnectParams::ConnectParams(const std::string& source) {
  // Keywords are applied in order and the expanded source comes last, so the source's own
  // settings (and PGCONNECT_TIMEOUT, which libpq reads itself) win over ours.
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (env_timeout == nullptr || *env_timeout == '\0') {
    keys_.push_back("connect_timeout");
    values_.push_back(kConnectTimeoutSeconds);
  }
  for (const auto& [key, value] : kKeepalives) {
    keys_.push_back(key);
    values_.push_back(value);
  }
  keys_.push_back("dbname");
  values_.push_back(source.c_str());
  keys_.push_back(nullptr);
  values_.push_back(nullptr);
}

void ignore_notices(PGconn* connection) { PQsetNoticeProcessor(connection, ignore_notice, nullptr); }

std::string connection_error(const PGconn* connection) {
  return std::string(ascii::trim_end(PQerrorMessage(connection), "\n "));
}

ErrorKind sqlstate_kind(std::string_view sqlstate) {
  const std::string_view sql_class = sqlstate.substr(0, std::min<size_t>(2, sqlstate.size()));
  // Data the server refuses, by its value or its size: the same row fails again.
  if (sql_class == "22" || sql_class == "23" || sql_class == "54") return ErrorKind::invalid;
  // A lost or refused connection, exhausted resources, a rolled-back transaction, a cancelled
  // statement or a server shutting down pass; so does a missing table, which a schema
  // synchronisation may still bring.
  if (sql_class == "08" || sql_class == "53") return ErrorKind::transient;
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "57014") return ErrorKind::transient;
  if (sqlstate.starts_with("57P0")) return ErrorKind::transient;
  if (sqlstate == "42P01") return ErrorKind::transient;
  return ErrorKind::permanent;
}

Error result_error(const PGresult* result, const PGconn* connection) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return Error::transient(connection_error(connection));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string sqlstate = state != nullptr ? state : "";
  return Error{sqlstate_kind(sqlstate), primary, sqlstate};
}

namespace detail {

Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

Answer::~Answer() {
  if (result_ != nullptr) PQclear(result_);
}

int Answer::columns() const { return PQnfields(result_); }
int Answer::rows() const { return PQntuples(result_); }
std::string_view Answer::label(int column) const { return PQfname(result_, column); }
unsigned Answer::type(int column) const { return PQftype(result_, column); }
bool Answer::null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string_view Answer::text(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column))};
}

int64_t Answer::affected() const {
  int64_t affected = 0;
  read_integer(PQcmdTuples(result_), affected);
  return affected;
}

}  // namespace detail

Table copy_table(const detail::Answer& answer) {
  Table table;
  const int columns = answer.columns();
  table.labels.reserve(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    table.labels.emplace_back(answer.label(c));
    table.types.push_back(answer.type(c));
  }
  const int rows = answer.rows();
  table.rows.resize(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& cells = table.rows[static_cast<size_t>(r)];
    cells.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (answer.null(r, c)) continue;
      cells[static_cast<size_t>(c)] = {false, std::string(answer.text(r, c))};
    }
  }
  table.affected = answer.affected();
  return table;
}

boost::container::small_vector<const char*, 4> value_pointers(const Statement& statement) {
  boost::container::small_vector<const char*, 4> values;
  values.reserve(statement.values.size());
  for (const auto& value : statement.values) values.push_back(value ? value->c_str() : nullptr);
  return values;
}

BlockingConnection::~BlockingConnection() {
  if (connection_ != nullptr) PQfinish(connection_);
}

Status BlockingConnection::open() {
  if (connection_ != nullptr && still_answers(connection_)) return {};
  if (connection_ != nullptr) PQfinish(std::exchange(connection_, nullptr));
  const ConnectParams params(source_);
  PGconn* connection = PQconnectdbParams(params.keys(), params.values(), 1);
  if (connection == nullptr) return Error::transient("orm: out of memory opening a connection");
  if (PQstatus(connection) != CONNECTION_OK) {
    Error error = Error::transient(connection_error(connection));
    PQfinish(connection);
    return error;
  }
  ignore_notices(connection);
  for (const char* setup : kSessionSetup) {
    ResultPtr result(PQexec(connection, setup), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      Error error = result_error(result.get(), connection);
      PQfinish(connection);
      return error;
    }
  }
  connection_ = connection;
  return {};
}

Result<Table> BlockingConnection::execute(const Statement& statement) {
  if (Status opened = open(); !opened) return opened.failure();
  const auto values = value_pointers(statement);
  ResultPtr result(PQexecParams(connection_, statement.text().c_str(), static_cast<int>(values.size()),
                                statement.types.data(), values.data(), nullptr, nullptr, 0),
                   &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
    return result_error(result.get(), connection_);
  return copy_table(detail::Answer(result.release()));
}

PGconn* BlockingConnection::release() {
  if (connection_ == nullptr || !still_answers(connection_)) return nullptr;
  return std::exchange(connection_, nullptr);
}

}  // namespace platform::orm
