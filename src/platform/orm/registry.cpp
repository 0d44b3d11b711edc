// The model registry and the SQL texts built from it.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/core/ascii.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {
namespace {

// Builds models from drafts of their fields, keeps them in one list for the whole process and
// writes the SQL texts for their tables, indexes and rows. add_model works on a local Model and
// takes the lock just for the last checks and the append, so a refused model leaves the list as it
// was. models() and find_model() read that list without the lock and hand out references into it,
// which a later append may invalidate; hence freeze_models() has to come before such reads. The
// statement builders change nothing and take placeholder order from column order.
struct Registry {
  std::mutex mutex;  // guards registration only; after freezing the models are read lock-free
  std::vector<Model> models;
  bool frozen = false;
};

// Built on first use, so a model registered during static initialisation finds it whatever the
// order of the translation units.
Registry& registry() {
  static Registry instance;
  return instance;
}

constexpr size_t kMaxIdentifierLength = 63;

// Quoting keeps the letter case and lets a reserved word such as order serve as a name.
std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

std::string_view type_text(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::primary_key:
    case ColumnKind::integer: return "integer";
    case ColumnKind::text: return "text";
    case ColumnKind::date: return "date";
    case ColumnKind::date_time: return "timestamp with time zone";
  }
  return "";
}

// The default clause with its surrounding blanks; date and time columns have none.
std::string default_clause(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::primary_key:
    case ColumnKind::integer: return fmt::format(" DEFAULT {} ", 0);
    case ColumnKind::text: return fmt::format(" DEFAULT '{}' ", "");
    default: return "";
  }
}

// The default clause brings its own leading blank, so none stands after NOT NULL: an integer gives
// "integer NOT NULL DEFAULT 0 ", a date just "date NOT NULL".
std::string column_definition(const Column& column) {
  if (column.kind == ColumnKind::primary_key) return "serial NOT NULL PRIMARY KEY";
  return fmt::format("{} NOT NULL{}", type_text(column.kind), default_clause(column.kind));
}

// A case that does not fit breaks out to the error at the end. The kind changes in place, so the
// order of attributes counts: a date_time field takes stamp_on_insert and then date, but after
// date it is no longer a date_time and a stamp is refused.
Status apply(Attribute attribute, Column& column) {
  const bool is_time = column.kind == ColumnKind::date_time;
  switch (attribute) {
    case Attribute::auto_primary_key:
      if (column.kind != ColumnKind::integer) break;
      column.kind = ColumnKind::primary_key;
      return {};
    case Attribute::date:
      if (!is_time) break;
      column.kind = ColumnKind::date;
      return {};
    case Attribute::stamp_on_insert:
    case Attribute::stamp_on_every_write:
      if (!is_time) break;
      column.stamp = attribute == Attribute::stamp_on_insert ? Stamp::on_insert : Stamp::on_every_write;
      return {};
    case Attribute::index:
      return {};  // the model's indexes are made once every attribute is known
  }
  return Error::invalid(fmt::format("orm: the attribute does not fit field {}", column.full_name));
}

// Hands each character of the snake case of `name` to `put`, which returns false to stop.
template <class Put>
void each_snake_case_char(std::string_view name, Put put) {
  bool seen_non_underscore = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Each capital gets its own underscore once something other than an underscore has been seen:
    // UserID becomes user_i_d, while _Name becomes _name.
    if (i > 0 && c >= 'A' && c <= 'Z' && seen_non_underscore && !put('_')) return;
    if (c != '_') seen_non_underscore = true;
    if (!put(ascii::lower(c))) return;
  }
}

}  // namespace

std::string snake_case(std::string_view name) {
  std::string out;
  each_snake_case_char(name, [&](char c) {
    out += c;
    return true;
  });
  return out;
}

// Compares character by character without building the string, and stops at the first difference.
bool is_snake_case_of(std::string_view snake, std::string_view name) {
  size_t at = 0;
  bool same = true;
  each_snake_case_char(name, [&](char c) {
    same = at < snake.size() && snake[at++] == c;
    return same;
  });
  // Catches a longer `snake`: user_names agrees with all 9 characters made from UserName, but its
  // length is 10.
  return same && at == snake.size();
}

// Turns "a = ? AND b = ?" into "a = $1 AND b = $2". Quoting is not looked at, so a question mark
// inside a literal is numbered too.
std::string renumber_placeholders(std::string_view sql) {
  std::string out;
  int ordinal = 0;
  for (char c : sql) {
    if (c == '?')
      out += fmt::format("${}", ++ordinal);
    else
      out += c;
  }
  return out;
}

const Column& Model::primary_key() const {
  for (const Column& column : columns)
    if (column.kind == ColumnKind::primary_key) return column;
  return columns.front();  // unreachable for a registered model
}

std::string create_statement(const Model& model) {
  const std::string rule(50, '-');
  // Each comment line needs its line break, or the CREATE TABLE after it would become part of the
  // comment.
  std::string sql = fmt::format("-- {}\n--  Table Structure for `{}`\n-- {}\n", rule, model.full_name, rule);
  sql += fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", quoted(model.table));
  for (size_t i = 0; i < model.columns.size(); ++i) {
    if (i > 0) sql += ",\n";
    sql += fmt::format("    {} {}", quoted(model.columns[i].name), column_definition(model.columns[i]));
  }
  return sql + "\n);";
}

std::string add_column_statement(const Model& model, const Column& column) {
  // A missing id is added as a plain integer: a serial cannot be added to existing rows.
  const ColumnKind kind = column.kind == ColumnKind::primary_key ? ColumnKind::integer : column.kind;
  // An id added this way has neither a sequence nor a key constraint, and existing rows get 0.
  return fmt::format("ALTER TABLE {} ADD COLUMN {} {} NOT NULL {}", quoted(model.table), quoted(column.name),
                     type_text(kind), default_clause(kind));
}

std::string drop_statement(const Model& model) { return fmt::format("DROP TABLE IF EXISTS {}", quoted(model.table)); }

// The server refuses CONCURRENTLY inside a transaction block. Without IF NOT EXISTS the statement
// fails when the name is taken.
std::string index_statement(const Model& model, const Index& index) {
  return fmt::format("CREATE INDEX CONCURRENTLY {} ON {} ({});", quoted(index.name), quoted(model.table),
                     quoted(index.column));
}

std::string drop_index_statement(const Index& index) {
  return fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}", quoted(index.name));
}

// Values are bound in column order with the key left out; the server generates the key and
// RETURNING hands it back.
std::string insert_statement(const Model& model) {
  std::string names, marks;
  for (const Column& column : model.columns) {
    if (column.kind == ColumnKind::primary_key) continue;
    if (!names.empty()) names += ", ", marks += ", ";
    names += quoted(column.name);
    marks += "?";
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", quoted(model.table), names, marks,
                     quoted(model.primary_key().name));
}

// Columns stamped on insert are left out, so an update keeps their first value. The key is bound
// last: with id, name and an on_insert column, the parameters are name, then id.
std::string update_statement(const Model& model) {
  std::string settings;
  for (const Column& column : model.columns) {
    if (column.kind == ColumnKind::primary_key || column.stamp == Stamp::on_insert) continue;
    if (!settings.empty()) settings += ", ";
    settings += fmt::format("{} = ?", quoted(column.name));
  }
  return fmt::format("UPDATE {} SET {} WHERE {} = ?", quoted(model.table), settings, quoted(model.primary_key().name));
}

// Written with $1 directly, so it needs no renumbering. The names follow model order, which fixes
// the position of each result field.
std::string select_statement(const Model& model, const Column& column) {
  std::string names;
  for (const Column& c : model.columns) {
    if (!names.empty()) names += ", ";
    names += quoted(c.name);
  }
  return fmt::format("SELECT {} FROM {} WHERE {} = $1", names, quoted(model.table), quoted(column.name));
}

const std::vector<Model>& models() { return registry().models; }

const Model* find_model(std::string_view table) {
  for (const Model& model : registry().models)
    if (model.table == table) return &model;
  return nullptr;
}

const Model* find_model(std::type_index type) {
  for (const Model& model : registry().models)
    if (model.type == type) return &model;
  return nullptr;
}

// Taking the mutex means a registration under way either finishes its append first or finds the
// list frozen.
void freeze_models() {
  std::lock_guard lock(registry().mutex);
  registry().frozen = true;
}

namespace detail {

Status add_model(std::string table, std::string full_name, std::type_index type, std::vector<ColumnDraft> drafts,
                 const std::vector<FieldAttribute>& attributes) {
  Model model{std::move(table), std::move(full_name), {}, {}, type};
  for (ColumnDraft& draft : drafts) {
    Column column;
    // Must precede the move of field_name below. The path follows the model name with no
    // separator, so it has to bring its own.
    column.full_name = fmt::format("{}{}.{}", model.full_name, draft.path, draft.field_name);
    column.name = snake_case(draft.field_name);
    column.field_name = std::move(draft.field_name);
    column.kind = draft.kind;
    model.columns.push_back(std::move(column));
  }
  for (const FieldAttribute& attribute : attributes) {
    // Attributes name the field as declared, not its snake case form.
    auto column = std::find_if(model.columns.begin(), model.columns.end(),
                               [&](const Column& c) { return c.field_name == attribute.field; });
    if (column == model.columns.end())
      return Error::invalid(fmt::format("orm: {} has no field {}", model.full_name, attribute.field));
    if (Status applied = apply(attribute.attribute, *column); !applied) return applied;
  }
  // Counted after the attributes, since auto_primary_key is what turns an integer into a key.
  const auto keys = std::count_if(model.columns.begin(), model.columns.end(),
                                  [](const Column& c) { return c.kind == ColumnKind::primary_key; });
  if (keys != 1) return Error::invalid(fmt::format("orm: {} needs exactly one auto primary key", model.full_name));
  // Going through columns rather than attributes gives one index even when the attribute is
  // repeated.
  for (const Column& column : model.columns) {
    const bool indexed = std::any_of(attributes.begin(), attributes.end(), [&](const FieldAttribute& a) {
      return a.attribute == Attribute::index && a.field == column.field_name;
    });
    // The key is skipped because PRIMARY KEY already makes the server build an index.
    if (!indexed || column.kind == ColumnKind::primary_key) continue;
    Index index{fmt::format("{}_{}", model.table, column.name), column.name};
    // The server cuts longer names short, and the look-up by the full name would never find it.
    if (index.name.size() > kMaxIdentifierLength)
      return Error::invalid(fmt::format("orm: the index name {} is longer than {} bytes", index.name,
                                        kMaxIdentifierLength));
    model.indexes.push_back(std::move(index));
  }
  // Has to wait until all columns are in place, as each text lists every column name.
  for (Column& column : model.columns) column.select_by = select_statement(model, column);

  std::lock_guard lock(registry().mutex);
  if (registry().frozen) return Error::permanent("orm: models must be registered before the first synchronisation");
  // find_model takes no lock itself, so it can be called while this one is held; check and append
  // thus form one step.
  if (find_model(model.table) != nullptr || find_model(model.type) != nullptr)
    return Error::invalid(fmt::format("orm: table {} is registered twice", model.table));
  registry().models.push_back(std::move(model));
  return {};
}

}  // namespace detail
}  // namespace platform::orm
