// The ORM over libpq: a registry of row records (tables, columns, indexes and their SQL), schema
// synchronisation with its report, the schema command mode, and row access through a bounded,
// self-healing, pipelined connection pool per database alias.
//
// Registry: register_model<T>() is called while the process initialises, before the first
// synchronisation freezes the registry; afterwards it is only read, from any thread. Columns
// come from the record's Boost.Describe description (embedded parts flattened in place, column
// name = snake case of the field name).
//
// Database: the connection zone (the zone the server reports for the connection; UTC for an
// empty answer; the process's local zone, as the log lines use it, when that name does not load
// here) and a pool of libpq connections. Every statement sends its values as $n parameters;
// nothing is spliced into SQL text. It is driven in two phases:
//   - open() connects once, blocking (the ping), and detects the zone. Until start(), fetch()
//     runs statements on that one connection, blocking: this is the path of start-up, the
//     schema synchronisation and the schema tool.
//   - start(executor) hands the database an io executor; from then on the coroutines (insert,
//     update, query_table, raw, query, ping) run their statements through the asynchronous
//     pool (see PoolOptions), which takes the start-up connection over. The pool's sockets,
//     timers and state live on one strand of that executor; the coroutines may be awaited from
//     any thread and resume on the caller's own executor. start(loops) splits the pool over
//     event loops that one thread each runs: PoolOptions::size (and the queue limit) is the total,
//     shared out as evenly as it goes, each loop's slice living on its loop without a strand; a
//     coroutine running on a loop sends its statements to that loop's slice, without changing
//     threads or taking a lock. With fewer connections than loops, the loops beyond the first
//     `size` share the slices in turn (loop i uses slice i mod size): the total never grows.
//     Statements from anywhere else (another executor, fetch()) go to loop 0's slice. stop() lets
//     statements in flight finish and closes the connections. A pool belongs to its executor's io
//     context: the context's shutdown closes whatever is still open, so the Database may outlive
//     it.
// The coroutines fail at once before start() and after stop(). A record or list they fill is
// the caller's and must outlive the co_await. A statement that fails aborts nothing else, and
// transaction control (BEGIN ...) has no place here. A write is its own transaction. Reads are
// told apart by the call that builds them, never by their text: query_table(), raw() and ping()
// read, as does query() when asked with Access::read; insert(), update(), query() by default and
// fetch() write. The reads that one loop turn sends on a connection share one sync point (one
// implicit transaction); when one of them fails, the others that its failure skipped run again,
// each alone, so each read still gets its own outcome. So a text given as a read must only read:
// a write among reads would be undone by a later read's failure after it had reported success.
// The outcomes (platform::Result) have no default value: await them inside a coroutine rather
// than through co_spawn's own future. g++ 12 mishandles two kinds of temporary in a co_await
// expression: a braced list (`co_await db.query(sql, {id})` does not compile) and an aggregate
// built in place (copied bit by bit, so a short string in it points into the old copy). Name the
// argument vector first; strings and values converted in place are fine.
//
// Failures come back as platform::Error with the server's or libpq's text, or the pool's own
// ("orm: no free database connection within 5000 ms", ...), and the server's SQLSTATE as its
// code (none for libpq's and the pool's own). Its kind says what a caller may do: transient for a
// lost, busy or stopping server, a rolled-back transaction and a missing table; invalid for data
// the server refuses (SQLSTATE classes 22, 23 and 54); permanent otherwise. Nothing here ends the
// process.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/time.hpp"
#include "platform/json/describe.hpp"

struct pg_result;  // libpq's PGresult

namespace platform::orm {

namespace net = boost::asio;

// ---------------------------------------------------------------------------------------------
// Names and statement texts

// Field or table name to column or table name: an underscore before each inner capital once a
// character other than an underscore was seen, then lower case (Id_Transaksi -> id__transaksi).
std::string snake_case(std::string_view name);
// Whether `snake` is snake_case(name), found without building it.
bool is_snake_case_of(std::string_view snake, std::string_view name);

// Each "?" becomes $1, $2, ... from left to right.
std::string renumber_placeholders(std::string_view sql);

enum class ColumnKind { primary_key, integer, text, date, date_time };

// Automatic time stamps: a zero stamp gets the current time on insert; an update leaves an
// on_insert stamp alone and sets an on_every_write stamp to the current time.
enum class Stamp { none, on_insert, on_every_write };

struct Column {
  std::string field_name;  // Email
  std::string full_name;   // danaloka/models.Konsumens.Konsumen.Email
  std::string name;        // email
  ColumnKind kind = ColumnKind::integer;
  Stamp stamp = Stamp::none;
  // The read of every column of the model's table where this one equals $1, made once at
  // registration (select_statement) and sent as it is by query_table.
  std::string select_by;
};

// An index over one column, named "<table>_<column>" (transaksis_id_konsumen).
struct Index {
  std::string name;
  std::string column;
};

struct Model {
  std::string table;
  std::string full_name;  // danaloka/models.Konsumens
  std::vector<Column> columns;
  std::vector<Index> indexes;  // in column order
  std::type_index type = typeid(void);

  const Column& primary_key() const;  // registration guarantees there is exactly one
};

// What a registration declares on a field, by the field's own name. An index on the auto primary
// key is dropped: the key has its own.
enum class Attribute { auto_primary_key, date, stamp_on_insert, stamp_on_every_write, index };
struct FieldAttribute {
  std::string field;
  Attribute attribute;
};

std::string create_statement(const Model& model);
std::string add_column_statement(const Model& model, const Column& column);
std::string drop_statement(const Model& model);
// Built without blocking writes, so it runs outside a transaction; the text ends in a semicolon.
std::string index_statement(const Model& model, const Index& index);
std::string drop_index_statement(const Index& index);
std::string insert_statement(const Model& model);  // with "?" marks, RETURNING the id
std::string update_statement(const Model& model);  // with "?" marks, the id last
std::string select_statement(const Model& model, const Column& column);  // every column, where `column` = $1

// The registered models in registration order; find by table name or record type (nullptr when
// none). register_model fails once the registry is frozen, on a table registered twice, and on
// attributes that name no field or do not fit its type.
const std::vector<Model>& models();
const Model* find_model(std::string_view table);
const Model* find_model(std::type_index type);
void freeze_models();

namespace detail {

using FieldRef = std::variant<int64_t*, std::string*, platform::Time*>;

template <class M>
inline constexpr bool is_scalar_v =
    std::is_same_v<M, int64_t> || std::is_same_v<M, std::string> || std::is_same_v<M, platform::Time>;

template <class T>
concept HasTableName = requires {
  { T::TableName() } -> std::convertible_to<std::string>;
};

// The columns of a row record in order, embedded parts flattened in place: f(field name, path
// of enclosing embedded parts as ".Part", reference to the field).
template <class R, class F>
void for_each_column(R& record, const std::string& path, F& f) {
  platform::for_each_member(record, [&](std::string_view name, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (platform::is_embedded_v<M>) {
      using Part = typename platform::is_embedded<M>::part;
      for_each_column(static_cast<Part&>(member), path + "." + std::string(name), f);
    } else {
      static_assert(is_scalar_v<M>, "a row record holds integers, texts, times and embedded parts");
      f(name, path, FieldRef(&member));
    }
  });
}

// Every scalar field of any record, depth first through nested and embedded records, in
// declaration order: f(field name, reference). Lists are not visited.
template <class R, class F>
void walk_fields(R& record, F& f) {
  platform::for_each_member(record, [&](std::string_view name, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (platform::is_embedded_v<M>) {
      using Part = typename platform::is_embedded<M>::part;
      walk_fields(static_cast<Part&>(member), f);
    } else if constexpr (platform::is_record_v<M>) {
      walk_fields(member, f);
    } else if constexpr (is_scalar_v<M>) {
      f(name, FieldRef(&member));
    }
  });
}

template <class T>
std::vector<FieldRef> column_refs(T& record) {
  std::vector<FieldRef> refs;
  auto collect = [&](std::string_view, const std::string&, FieldRef ref) { refs.push_back(ref); };
  for_each_column(record, "", collect);
  return refs;
}

struct ColumnDraft {
  std::string field_name;
  std::string path;
  ColumnKind kind;
};

platform::Status add_model(std::string table, std::string full_name, std::type_index type,
                           std::vector<ColumnDraft> columns, const std::vector<FieldAttribute>& attributes);

}  // namespace detail

template <detail::HasTableName T>
platform::Status register_model(std::string full_name, const std::vector<FieldAttribute>& attributes) {
  T prototype{};
  std::vector<detail::ColumnDraft> drafts;
  auto collect = [&](std::string_view name, const std::string& path, detail::FieldRef ref) {
    const ColumnKind kind = std::holds_alternative<int64_t*>(ref)       ? ColumnKind::integer
                            : std::holds_alternative<std::string*>(ref) ? ColumnKind::text
                                                                        : ColumnKind::date_time;
    drafts.push_back({std::string(name), path, kind});
  };
  detail::for_each_column(prototype, "", collect);
  return detail::add_model(T::TableName(), std::move(full_name), typeid(T), std::move(drafts), attributes);
}

// ---------------------------------------------------------------------------------------------
// Databases

// A statement argument: integers go as 64-bit integers, texts unchanged, times as text with
// their UTC offset at the connection zone (the zero time as NULL).
using Value = std::variant<int64_t, std::string, platform::Time>;

// A query result: labels and type oids per column, text values per cell.
struct Cell {
  bool null = true;
  std::string text;
};
struct Table {
  std::vector<std::string> labels;
  std::vector<unsigned> types;
  std::vector<std::vector<Cell>> rows;
  int64_t affected = 0;  // the command's row count (changed rows for an UPDATE)
};

namespace detail {

// A successful result as libpq gave it, read in place: the labels and texts are views into it,
// valid while it lives. Rows and columns count from 0. Move-only; any thread may free it.
class Answer {
 public:
  explicit Answer(pg_result* result) noexcept : result_(result) {}  // takes it over
  Answer(Answer&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Answer& operator=(Answer&& other) noexcept;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  int columns() const;
  int rows() const;
  std::string_view label(int column) const;
  unsigned type(int column) const;  // the column's type oid
  bool null(int row, int column) const;
  std::string_view text(int row, int column) const;
  int64_t affected() const;  // as Table::affected

 private:
  pg_result* result_;
};

}  // namespace detail

// A statement ready to send: $n parameters as text (nullopt: NULL) with their type oids (0: the
// server infers the type). The lists keep a few parameters in place, so that a read by key
// allocates none.
enum class Access { write, read };  // what a statement does; see the Database comment above
struct Statement {
  std::string sql;  // the text, unless kept_sql is set
  boost::container::small_vector<std::optional<std::string>, 4> values;
  boost::container::small_vector<unsigned, 4> types;
  Access access = Access::write;  // a statement of unknown kind is sent as a write: alone
  // A text that lives as long as the process (the registry's): sent instead of `sql`, which then
  // stays empty, so that the text is not copied per statement.
  const std::string* kept_sql = nullptr;

  const std::string& text() const { return kept_sql != nullptr ? *kept_sql : sql; }
};

// The pool's bounds.
struct PoolOptions {
  int size = 8;               // connections at most (DATABASE_POOL_SIZE); opened as demand grows
  int pipeline_depth = 16;    // statements in flight on one connection at most
  size_t queue_limit = 1024;  // statements waiting for room on a connection; beyond, one fails at once
  std::chrono::milliseconds wait_limit{std::chrono::seconds(5)};  // the longest wait for that room
};

class Pool;
struct PoolCounters;
class BlockingConnection;
class Zone;

class Database {
 public:
  // Connects once (the ping) and detects the connection zone; libpq's text when the connection
  // fails. Writes "Detect DB timezone: NAME ERROR" on the ORM debug log when the server's zone
  // name does not load.
  static platform::Result<std::shared_ptr<Database>> open(std::string source, const PoolOptions& options = {});
  // A handle that has not connected and never starts: every statement sent through the pool
  // fails at once. For binding what is only described, never served, on a machine without a
  // database.
  static std::shared_ptr<Database> unopened();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Once, from any thread: the pool starts on `executor` and takes the start-up connection over.
  void start(const net::any_io_executor& executor);
  // Once, from any thread: the pool is split over the loops (see above); loop 0's slice takes the
  // start-up connection over.
  void start(const std::vector<net::io_context::executor_type>& loops);
  // Any thread, returns at once: refuses new statements and fails the waiting ones; statements
  // in flight finish, then the connections close.
  void stop();

  // The connection zone's name: the server's, "UTC" for an empty answer, "Local" after the
  // fallback to the process's local zone.
  std::string zone_name() const;

  // Writes every column but the id and returns the new id, which is also stored in the row.
  template <class T>
  net::awaitable<platform::Result<int64_t>> insert(T& row);

  // As insert(), but a row that clashes with an existing one on the unique index that
  // `conflict_target` infers (the text after ON CONFLICT, e.g. "(nik) WHERE nik <> ''", written
  // by the caller, never taken from input) is not written: then 0 is returned and the row's id
  // is left alone. One statement, so concurrent callers are safe under the index.
  template <class T>
  net::awaitable<platform::Result<int64_t>> insert_unless_conflict(T& row, std::string conflict_target);

  // Writes every column but the id and the on_insert stamps where the id equals row's; returns
  // the number of changed rows.
  template <class T>
  net::awaitable<platform::Result<int64_t>> update(T& row);

  // Every column of the rows of the table named (by snake case of) `table` whose `column` equals
  // `value`, appended to `rows` (the first row clears it; no row leaves it untouched). Returns
  // the number of rows read.
  template <class T>
  net::awaitable<platform::Result<int64_t>> query_table(std::string table, std::string column, Value value,
                                                        platform::List<T>& rows);

  // A hand-written query with "?" marks, which must only read (it is sent as a read). Registered
  // row records are filled by exact column names; any other record by the snake case of each
  // field's own name, depth first. With repeated labels the later column wins. List semantics
  // and result as for query_table.
  template <class T>
  net::awaitable<platform::Result<int64_t>> raw(std::string sql, std::vector<Value> args, platform::List<T>& rows);

  // One statement with $n parameters, its result as text; Access::read for a text that only reads.
  net::awaitable<platform::Result<Table>> query(std::string sql, std::vector<Value> args = {},
                                                Access access = Access::write);

  // A trivial statement through the pool that must answer within `timeout`.
  net::awaitable<platform::Status> ping(std::chrono::milliseconds timeout);

  // The pool's state, for health and metrics; any thread.
  int pool_size() const;           // the most connections the pool opens
  int connections_open() const;    // connections ready for statements
  int connections_in_use() const;  // of those, the ones with statements in flight
  int64_t statements_in_flight() const;
  int64_t statements_waiting() const;  // waiting for room on a connection
  uint64_t wait_timeouts() const;      // statements that failed after waiting wait_limit
  uint64_t syncs_sent() const;         // pipeline sync points sent (a turn's reads on a connection: one)

  // One statement with $n parameters, blocking the calling thread: for start-up, the schema
  // synchronisation and the schema tool. Before start() it runs on the start-up connection;
  // afterwards through the pool (loop 0's slice after start(loops)), so never call it then on a
  // thread of the pool's executor or loops.
  platform::Result<Table> fetch(std::string_view sql, const std::vector<Value>& args = {});

  // Runs `work`, whose statements (run through the function it is given, blocking) share one
  // session: for a session-level lock held across other statements. Before start() the session is
  // the start-up connection, and other blocking callers wait until `work` returns; afterwards it is
  // a connection opened for this call alone. Returns what `work` returns.
  using SessionFetch = std::function<platform::Result<Table>(std::string_view sql, const std::vector<Value>& args)>;
  platform::Status in_one_session(const std::function<platform::Status(const SessionFetch&)>& work);

  // From now on shows each statement that the coroutines send (text with $n marks, values and
  // types as sent) to `observer`, on the sending thread, before it is sent; nullptr stops. For
  // tracing and for the tests that check the statements' plans.
  using StatementObserver = std::function<void(const Statement&)>;
  void observe(StatementObserver observer);

 private:
  Database(std::string source, const PoolOptions& options);

  platform::Result<Statement> insert_statement_for(const Model& model,
                                                           const std::vector<detail::FieldRef>& fields) const;
  platform::Result<Statement> update_statement_for(const Model& model,
                                                           const std::vector<detail::FieldRef>& fields) const;
  platform::Result<Statement> select_statement_for(std::string_view table, std::string_view column,
                                                           std::type_index type, const Value& value) const;
  platform::Result<Statement> raw_statement_for(std::string_view sql, const std::vector<Value>& args) const;
  static platform::Result<int64_t> inserted_id(const platform::Result<detail::Answer>& result, const Model& model,
                                               const std::vector<detail::FieldRef>& fields);
  static platform::Result<int64_t> changed_rows(const platform::Result<detail::Answer>& result);

  net::awaitable<platform::Result<detail::Answer>> execute(Statement statement);
  platform::Result<Table> execute_blocking(Statement statement);

  // Stores the text of a cell that is not NULL in a field by the read rules; a value that does not
  // convert leaves it alone.
  void assign(const detail::FieldRef& field, std::string_view cell, unsigned type) const;
  template <class T>
  int64_t fill(const detail::Answer& answer, platform::List<T>& rows) const;

  const std::string source_;
  const PoolOptions options_;
  std::unique_ptr<Zone> zone_;
  std::mutex startup_mutex_;  // serialises the start-up connection's statements and the start
  std::unique_ptr<BlockingConnection> startup_;
  // Written once by start() before started_ is set, and only read afterwards. A pool belongs to its
  // io context.
  std::vector<std::weak_ptr<Pool>> pools_;
  std::vector<std::shared_ptr<PoolCounters>> counters_;  // one per pool
  std::vector<std::pair<const net::execution_context*, std::size_t>> loop_pools_;  // loop -> its pool
  std::atomic<bool> started_{false};
  std::atomic<bool> observed_{false};  // spares the lock below on every statement while unset
  mutable std::mutex observer_mutex_;
  StatementObserver observer_;

  // The pool of the loop whose context is `context` (loop 0's for any other); null before start()
  // and once the pool has closed.
  std::shared_ptr<Pool> running_pool(const net::execution_context* context = nullptr) const;
  template <class Count>
  Count sum(std::atomic<Count> PoolCounters::*counter) const;
  void start_pools(const std::vector<net::any_io_executor>& executors, bool own_loops);
};

// The process's databases by alias. register_database opens the alias's database with the pool
// options given and records it only when the ping succeeds; on failure it writes
// "register db Ping `ALIAS`, ERROR" on the ORM debug log and returns the error.
platform::Status register_database(const std::string& alias, const std::string& source,
                                   const PoolOptions& options = {});
std::shared_ptr<Database> database(std::string_view alias = "default");

// ---------------------------------------------------------------------------------------------
// Schema synchronisation and the command mode; all output on stdout. Blocking, for start-up and
// the schema tool.

struct SyncOptions {
  bool force = false;                 // drop the tables first
  bool report = true;                 // the drop/create/exists/add-column/create-index lines
  bool verbose = false;               // echo executed statements
  bool stop_at_first_failure = true;  // otherwise print "    ERROR" and go on
};

// Creates missing tables (of the connection's current schema), adds missing columns and builds
// missing indexes, all its statements on one session (Database::in_one_session). An index is built
// concurrently (writes go on meanwhile), after each new table's creation or, for an existing
// table, when no valid index of its name is there (an invalid one, left by a build cut short, is
// dropped and built again). Processes that synchronise at once build each index once: the
// look-up and the build hold a session lock of the index's name, waited for at most 5 minutes.
// A failed index step never ends synchronisation: it writes "create index `NAME` for table
// `TABLE` failed: ERROR" on stderr, and drops the invalid index the failed build left.
platform::Status synchronise(Database& database, const SyncOptions& options);

// Freezes the registry, requires alias "default", then synchronises the named alias. Without
// "default" it does nothing and fails as not_found with kNoDefaultAlias; an unknown alias fails as
// not_found too.
inline constexpr std::string_view kNoDefaultAlias = "must have one register DataBase alias named `default`";
platform::Status synchronise_alias(std::string_view alias, const SyncOptions& options);

// The create statements in registration order, each followed by its table's index statements
// on lines of their own, the tables separated by one empty line, with a line end.
std::string sql_all();

// Nothing when argv[1] is not "orm"; otherwise runs the command, printing what it prints, and
// returns the status the process ends with.
std::optional<int> run_command_mode(int argc, const char* const* argv);

// ---------------------------------------------------------------------------------------------
// Template members

namespace detail {
inline constexpr const char* kUnregistered = "orm: the record has no registered table";
}

template <class T>
net::awaitable<platform::Result<int64_t>> Database::insert(T& row) {
  const Model* model = find_model(typeid(T));
  if (model == nullptr) co_return platform::Error::permanent(detail::kUnregistered);
  const std::vector<detail::FieldRef> fields = detail::column_refs(row);
  auto statement = insert_statement_for(*model, fields);
  if (!statement) co_return statement.failure();
  const auto result = co_await execute(std::move(*statement));
  co_return inserted_id(result, *model, fields);
}

template <class T>
net::awaitable<platform::Result<int64_t>> Database::insert_unless_conflict(T& row, std::string conflict_target) {
  const Model* model = find_model(typeid(T));
  if (model == nullptr) co_return platform::Error::permanent(detail::kUnregistered);
  const std::vector<detail::FieldRef> fields = detail::column_refs(row);
  auto statement = insert_statement_for(*model, fields);
  if (!statement) co_return statement.failure();
  const size_t returning = statement->sql.rfind(" RETURNING ");
  statement->sql.insert(returning, " ON CONFLICT " + conflict_target + " DO NOTHING");
  const auto result = co_await execute(std::move(*statement));
  if (result && result->rows() == 0) co_return 0;
  co_return inserted_id(result, *model, fields);
}

template <class T>
net::awaitable<platform::Result<int64_t>> Database::update(T& row) {
  const Model* model = find_model(typeid(T));
  if (model == nullptr) co_return platform::Error::permanent(detail::kUnregistered);
  auto statement = update_statement_for(*model, detail::column_refs(row));
  if (!statement) co_return statement.failure();
  co_return changed_rows(co_await execute(std::move(*statement)));
}

template <class T>
net::awaitable<platform::Result<int64_t>> Database::query_table(std::string table, std::string column, Value value,
                                                                platform::List<T>& rows) {
  auto statement = select_statement_for(table, column, typeid(T), value);
  if (!statement) co_return statement.failure();
  auto result = co_await execute(std::move(*statement));
  if (!result) co_return result.failure();
  co_return fill(*result, rows);
}

template <class T>
net::awaitable<platform::Result<int64_t>> Database::raw(std::string sql, std::vector<Value> args,
                                                        platform::List<T>& rows) {
  auto statement = raw_statement_for(sql, args);
  if (!statement) co_return statement.failure();
  statement->access = Access::read;
  auto result = co_await execute(std::move(*statement));
  if (!result) co_return result.failure();
  co_return fill(*result, rows);
}

template <class T>
int64_t Database::fill(const detail::Answer& answer, platform::List<T>& rows) const {
  const int count = answer.rows();
  if (count == 0) return 0;
  // A registered row record's fields answer to its columns' names, in the order they are
  // visited; any other record's to the snake case of their own names, made once for the type.
  const Model* model = nullptr;
  if constexpr (detail::HasTableName<T>) model = find_model(typeid(T));
  static const std::vector<std::string> snake_keys = [] {
    std::vector<std::string> keys;
    T prototype{};
    auto key = [&](std::string_view name, detail::FieldRef) { keys.push_back(snake_case(name)); };
    detail::walk_fields(prototype, key);
    return keys;
  }();
  auto key_of = [&](size_t field) -> std::string_view {
    return model != nullptr ? std::string_view(model->columns[field].name) : std::string_view(snake_keys[field]);
  };

  // Cleared rather than replaced, so that a list the caller keeps reuses its room.
  if (rows)
    rows->clear();
  else
    rows.emplace();
  rows->reserve(static_cast<size_t>(count));
  // The columns that feed each field, found by name on the first row and used for every row. A
  // field takes each non-null column of its name in turn, so where a join gives two columns the
  // name of one field, the later non-null one wins.
  boost::container::small_vector<int, 64> feeds;        // columns, field after field
  boost::container::small_vector<size_t, 64> feed_end;  // each field's end in feeds
  boost::container::small_vector<std::string_view, 32> labels;
  for (int column = 0; column < answer.columns(); ++column) labels.push_back(answer.label(column));
  for (int row = 0; row < count; ++row) {
    T& record = rows->emplace_back();
    size_t field = 0;
    auto store = [&](std::string_view, detail::FieldRef ref) {
      if (row == 0) {
        const std::string_view key = key_of(field);
        for (size_t column = 0; column < labels.size(); ++column) {
          if (labels[column] == key) feeds.push_back(static_cast<int>(column));
        }
        feed_end.push_back(feeds.size());
      }
      for (size_t at = field == 0 ? 0 : feed_end[field - 1]; at < feed_end[field]; ++at) {
        const int column = feeds[at];
        if (!answer.null(row, column)) assign(ref, answer.text(row, column), answer.type(column));
      }
      ++field;
    };
    detail::walk_fields(record, store);
  }
  return count;
}

}  // namespace platform::orm
