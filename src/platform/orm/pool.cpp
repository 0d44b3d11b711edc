#include "platform/orm/pool.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform::orm {
namespace {

// libpq blocks for as long as the operating system lets a connect attempt run unless told.
constexpr const char* kConnectTimeoutSeconds = "10";
// A server that vanishes without closing the connection (a lost host, a cut network) is noticed
// by TCP keepalives after about a minute instead of the system's two hours.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};

// The server's notices (e.g. "relation already exists, skipping") are not ours to print.
void ignore_notice(void*, const char*) {}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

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

}  // namespace

std::string connection_error(const PGconn* connection) { return trimmed(PQerrorMessage(connection)); }

Pool::Pool(std::string source, int size, std::chrono::milliseconds wait_limit)
    : source_(std::move(source)), size_(size < 1 ? 1 : size), wait_limit_(wait_limit) {}

Pool::~Pool() {
  for (PGconn* connection : idle_) PQfinish(connection);
}

Result<PGconn*> Pool::open_connection() const {
  // Keywords are applied in order and the expanded source comes last, so the source's own
  // settings (and PGCONNECT_TIMEOUT) win over ours.
  std::vector<const char*> keys, values;
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (env_timeout == nullptr || *env_timeout == '\0') {
    keys.push_back("connect_timeout");
    values.push_back(kConnectTimeoutSeconds);
  }
  for (const auto& [key, value] : kKeepalives) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back("dbname");
  values.push_back(source_.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* connection = PQconnectdbParams(keys.data(), values.data(), 1);
  if (connection == nullptr) return Error{"orm: out of memory opening a connection"};
  if (PQstatus(connection) != CONNECTION_OK) {
    Error error{connection_error(connection)};
    PQfinish(connection);
    return error;
  }
  PQsetNoticeProcessor(connection, ignore_notice, nullptr);
  // Values are read back as text: fix the forms we parse, whatever the server's defaults are.
  PGresult* setup = PQexec(connection, "SET DateStyle TO 'ISO'; SET client_encoding TO 'UTF8'");
  const bool ready = PQresultStatus(setup) == PGRES_COMMAND_OK;
  PQclear(setup);
  if (!ready) {
    Error error{connection_error(connection)};
    PQfinish(connection);
    return error;
  }
  return connection;
}

Result<Pool::Lease> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      PGconn* connection = idle_.front();
      idle_.pop_front();
      lock.unlock();
      if (still_answers(connection)) return Lease(this, connection);
      PQfinish(connection);
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < size_) {
      ++open_;
      lock.unlock();
      Result<PGconn*> opened = open_connection();
      if (opened) return Lease(this, *opened);
      lock.lock();
      --open_;
      returned_.notify_one();
      return Error{opened.error()};
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= size_)
      return Error{fmt::format("orm: no free database connection within {} ms", wait_limit_.count())};
  }
}

void Pool::give_back(PGconn* connection) {
  const bool healthy = PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) == PQTRANS_IDLE;
  if (!healthy) PQfinish(connection);
  {
    std::lock_guard lock(mutex_);
    if (healthy)
      idle_.push_back(connection);
    else
      --open_;
  }
  returned_.notify_one();
}

}  // namespace platform::orm
