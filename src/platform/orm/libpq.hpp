// Internal to the orm module. What the blocking path (start-up, the schema tool) and the
// pipelined pool share over libpq: the connection keywords, the session set-up, error texts and
// the copy of a result; and the one blocking connection a database has until its pool starts.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {

// The keywords and values for PQconnectdbParams / PQconnectStartParams (expand_dbname = 1):
// a connect timeout and TCP keepalives, then the source itself, whose own settings win.
class ConnectParams {
 public:
  explicit ConnectParams(const std::string& source);
  const char* const* keys() const { return keys_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<const char*> keys_, values_;
};

// The session settings every connection gets before its first statement: the forms of the
// values we parse, whatever the server's defaults are.
inline constexpr const char* kSessionSetup[] = {"SET DateStyle TO 'ISO'", "SET client_encoding TO 'UTF8'"};

// The server's notices (e.g. "relation already exists, skipping") are not ours to print.
void ignore_notices(PGconn* connection);

// libpq's last error text for the connection, without its trailing line end.
std::string connection_error(const PGconn* connection);
// The kind of a server error by its SQLSTATE: invalid for data the server refuses (classes 22, 23
// and 54: a bad value, a broken constraint, a value past a limit such as an index row's size);
// transient for a lost or refused connection (08), exhausted resources (53), a serialisation
// failure or deadlock (40001, 40P01), a cancelled statement (57014), a server shutting down or
// starting (57P0x) and a missing table (42P01); permanent for the rest.
ErrorKind sqlstate_kind(std::string_view sqlstate);

// A failed result as an error: the server's primary message with its SQLSTATE as the code and
// its kind by sqlstate_kind; without a message from the server, the connection's error,
// transient and without a code.
Error result_error(const PGresult* result, const PGconn* connection);

// A successful result copied out of libpq, for the callers that keep a Table.
Table copy_table(const detail::Answer& answer);

// The statement's values as libpq takes them; a few are kept in place.
boost::container::small_vector<const char*, 4> value_pointers(const Statement& statement);

// One libpq connection in blocking mode, opened on first use and opened again when the server
// closed it. Not thread-safe: its owner serialises the calls.
class BlockingConnection {
 public:
  explicit BlockingConnection(std::string source) : source_(std::move(source)) {}
  ~BlockingConnection();
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  Status open();
  Result<Table> execute(const Statement& statement);
  // Hands the open, idle connection over (nullptr when there is none); it is no longer ours.
  PGconn* release();

 private:
  std::string source_;
  PGconn* connection_ = nullptr;
};

}  // namespace platform::orm
