// The ORM over libpq: a registry of row records (tables, columns and their SQL), schema
// synchronisation with its report, the schema command mode, and row access through a bounded,
// self-healing connection pool per database alias.
//
// Registry: register_model<T>() is called while the process initialises, before the first
// synchronisation freezes the registry; afterwards it is only read, from any thread. Columns
// come from the record's Boost.Describe description (embedded parts flattened in place, column
// name = snake case of the field name).
//
// Database: one pool of libpq connections and the connection zone (the zone the server reports
// for the connection, or the local zone when that name does not load here). Every statement
// sends its values as $n parameters; nothing is spliced into SQL text. Every member is safe to
// call from any thread at the same time. A caller waits at most Settings::wait_limit for a free
// connection; a connection that broke is closed and replaced, never handed out again.
//
// Failures come back as platform::Error with the server's or libpq's text. The only functions
// that end the process are synchronise_alias() (when alias "default" is missing: the line
// "must have one register DataBase alias named `default`" and a trace, status 2) and
// run_command_mode() (when the first argument is "orm"), as the start-up requires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/time.hpp"
#include "platform/json/describe.hpp"

namespace platform::orm {

// ---------------------------------------------------------------------------------------------
// Names and statement texts

// Field or table name to column or table name: an underscore before each inner capital once a
// character other than an underscore was seen, then lower case (Id_Transaksi -> id__transaksi).
std::string snake_case(std::string_view name);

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
};

struct Model {
  std::string table;
  std::string full_name;  // danaloka/models.Konsumens
  std::vector<Column> columns;
  std::type_index type = typeid(void);

  const Column& primary_key() const;  // registration guarantees there is exactly one
};

// What a registration declares on a field, by the field's own name.
enum class Attribute { auto_primary_key, date, stamp_on_insert, stamp_on_every_write };
struct FieldAttribute {
  std::string field;
  Attribute attribute;
};

std::string create_statement(const Model& model);
std::string add_column_statement(const Model& model, const Column& column);
std::string drop_statement(const Model& model);
std::string insert_statement(const Model& model);  // with "?" marks, RETURNING the id
std::string update_statement(const Model& model);  // with "?" marks, the id last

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

// A query result copied out of libpq: labels and type oids per column, text values per cell.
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

class Database {
 public:
  struct Settings {
    std::string source;  // libpq key=value conninfo (libpq's environment variables fill gaps)
    int pool_size = 8;
    std::chrono::milliseconds wait_limit{std::chrono::seconds(5)};
  };

  // Opens the first connection (the ping) and detects the connection zone. Writes
  // "Detect DB timezone: NAME ERROR" on the ORM debug log when the name does not load.
  static platform::Result<std::shared_ptr<Database>> open(const Settings& settings);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The connection zone's name ("UTC" for an empty answer; the local zone's after a fallback).
  std::string zone_name() const;

  // Writes every column but the id and returns the new id, which is also stored in the row.
  template <class T>
  platform::Result<int64_t> insert(T& row);

  // Writes every column but the id and the on_insert stamps where the id equals row's; returns
  // the number of changed rows.
  template <class T>
  platform::Result<int64_t> update(T& row);

  // Every column of the rows of the table named (by snake case of) `table` whose `column` equals
  // `value`, appended to `rows` (the first row clears it; no row leaves it untouched). Returns
  // the number of rows read.
  template <class T>
  platform::Result<int64_t> query_table(std::string_view table, std::string_view column, const Value& value,
                                        platform::List<T>& rows);

  // A hand-written query with "?" marks. Registered row records are filled by exact column
  // names; any other record by the snake case of each field's own name, depth first. With
  // repeated labels the later column wins. List semantics and result as for query_table.
  template <class T>
  platform::Result<int64_t> raw(std::string_view sql, const std::vector<Value>& args, platform::List<T>& rows);

  // One statement with $n parameters, its result as text.
  platform::Result<detail::Table> fetch(std::string_view sql, const std::vector<Value>& args = {});

 private:
  struct State;
  explicit Database(std::unique_ptr<State> state);

  platform::Result<int64_t> insert_row(const Model& model, const std::vector<detail::FieldRef>& fields);
  platform::Result<int64_t> update_row(const Model& model, const std::vector<detail::FieldRef>& fields);
  platform::Result<std::string> select_statement(std::string_view table, std::string_view column, std::type_index type);
  // Stores a cell in a field by the read rules; a value that does not convert leaves it alone.
  void assign(const detail::FieldRef& field, const detail::Cell& cell, unsigned type) const;

  template <class T>
  int64_t fill(const detail::Table& table, platform::List<T>& rows);

  std::unique_ptr<State> state_;
};

// The process's databases by alias. register_database opens the alias's database from the
// setting DATABASE_POOL_SIZE (default 8) and records it only when the ping succeeds; on failure
// it writes "register db Ping `ALIAS`, ERROR" on the ORM debug log and returns the error.
platform::Status register_database(const std::string& alias, const std::string& source);
std::shared_ptr<Database> database(std::string_view alias = "default");

// ---------------------------------------------------------------------------------------------
// Schema synchronisation and the command mode; all output on stdout.

struct SyncOptions {
  bool force = false;                 // drop the tables first
  bool report = true;                 // the drop/create/exists/add-column lines
  bool verbose = false;               // echo executed statements
  bool stop_at_first_failure = true;  // otherwise print "    ERROR" and go on
};

// Creates missing tables (of the connection's current schema) and adds missing columns.
platform::Status synchronise(Database& database, const SyncOptions& options);

// Freezes the registry, requires alias "default" (else ends the process, see above), then
// synchronises the named alias.
platform::Status synchronise_alias(std::string_view alias, const SyncOptions& options);

// The create statements in registration order, separated by one empty line, with a line end.
std::string sql_all();

// Returns when argv[1] is not "orm"; otherwise runs the command and ends the process.
void run_command_mode(int argc, const char* const* argv);

// ---------------------------------------------------------------------------------------------
// Template members

template <class T>
platform::Result<int64_t> Database::insert(T& row) {
  const Model* model = find_model(typeid(T));
  if (model == nullptr) return platform::Error{"orm: the record has no registered table"};
  return insert_row(*model, detail::column_refs(row));
}

template <class T>
platform::Result<int64_t> Database::update(T& row) {
  const Model* model = find_model(typeid(T));
  if (model == nullptr) return platform::Error{"orm: the record has no registered table"};
  return update_row(*model, detail::column_refs(row));
}

template <class T>
platform::Result<int64_t> Database::query_table(std::string_view table, std::string_view column, const Value& value,
                                                platform::List<T>& rows) {
  auto sql = select_statement(table, column, typeid(T));
  if (!sql) return platform::Error{sql.error()};
  auto result = fetch(*sql, {value});
  if (!result) return platform::Error{result.error()};
  return fill(*result, rows);
}

template <class T>
platform::Result<int64_t> Database::raw(std::string_view sql, const std::vector<Value>& args, platform::List<T>& rows) {
  auto result = fetch(renumber_placeholders(sql), args);
  if (!result) return platform::Error{result.error()};
  return fill(*result, rows);
}

template <class T>
int64_t Database::fill(const detail::Table& table, platform::List<T>& rows) {
  if (table.rows.empty()) return 0;
  // The key each field answers to, in the order the record's fields are visited.
  std::vector<std::string> keys;
  bool by_columns = false;
  if constexpr (detail::HasTableName<T>) {
    if (const Model* model = find_model(typeid(T)); model != nullptr) {
      by_columns = true;
      for (const Column& column : model->columns) keys.push_back(column.name);
    }
  }
  T prototype{};
  if (!by_columns) {
    auto key = [&](std::string_view name, detail::FieldRef) { keys.push_back(snake_case(name)); };
    detail::walk_fields(prototype, key);
  }
  auto refs_of = [&](T& record) {
    if constexpr (detail::HasTableName<T>) {
      if (by_columns) return detail::column_refs(record);
    }
    std::vector<detail::FieldRef> refs;
    auto collect = [&](std::string_view, detail::FieldRef ref) { refs.push_back(ref); };
    detail::walk_fields(record, collect);
    return refs;
  };

  rows.emplace();
  for (const auto& cells : table.rows) {
    T record{};
    const std::vector<detail::FieldRef> refs = refs_of(record);
    for (size_t column = 0; column < table.labels.size(); ++column)
      for (size_t field = 0; field < keys.size(); ++field)
        if (keys[field] == table.labels[column]) assign(refs[field], cells[column], table.types[column]);
    rows->push_back(std::move(record));
  }
  return static_cast<int64_t>(table.rows.size());
}

}  // namespace platform::orm
