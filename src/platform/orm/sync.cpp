// Schema synchronisation: create missing tables, add missing columns, report each step.
#include <fmt/format.h>

#include <set>

#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {
namespace {

// Only the schema the connection creates its tables in counts: a table of the same name in
// another schema would otherwise hide a missing one.
constexpr const char* kListTables =
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_type = 'BASE TABLE' AND table_schema = current_schema()";
constexpr const char* kListColumns =
    "SELECT column_name FROM information_schema.columns "
    "WHERE table_schema = current_schema() AND table_name = $1";

// Rows without cells are skipped and repeated values collapse, so callers can only ask whether a
// name is present.
std::set<std::string> first_column(const Table& table) {
  std::set<std::string> values;
  for (const auto& row : table.rows)
    if (!row.empty()) values.insert(row[0].text);
  return values;
}

// Indents the first line and each line after a break: "a\nb" becomes "    a\n    b".
std::string indented(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out;
}

// Holds references to the database and the options, so both must outlive it. The steps share
// failure_, which stops() alone sets.
class Synchroniser {
 public:
  Synchroniser(Database& database, const SyncOptions& options) : database_(database), options_(options) {}

  Status run() {
    // Dropping comes before the tables are listed, so a dropped table is missing from the list and
    // the loop below creates it afresh.
    if (options_.force)
      for (const Model& model : models())
        if (!drop(model)) return failure_;
    auto tables = database_.fetch(kListTables);
    if (!tables && stops(tables.failure())) return failure_;
    // A listing failure that was passed over leaves this set empty, and every model then goes to
    // create(). The set is read once and does not gain the tables created in the loop.
    const std::set<std::string> existing = tables ? first_column(*tables) : std::set<std::string>{};
    for (const Model& model : models()) {
      const bool carried_on = existing.count(model.table) ? complete(model) : create(model);
      if (!carried_on) return failure_;
    }
    // Success here means that nothing ended the run: failures that were printed and passed over
    // are not reflected in the result.
    return {};
  }

 private:
  // Each step returns false when synchronisation must end here.
  bool drop(const Model& model) {
    report(fmt::format("drop table `{}`", model.table));
    const std::string statement = drop_statement(model);
    auto done = database_.fetch(statement);
    if (options_.verbose) log::out_raw(fmt::format("    {}\n\n", statement));
    // stops() runs only on failure, and must run then, since it either records the error for run()
    // to return or prints it.
    return done || !stops(done.failure());
  }

  bool create(const Model& model) {
    report(fmt::format("create table `{}` ", model.table));
    const std::string statement = create_statement(model);
    auto done = database_.fetch(statement);
    if (options_.verbose) log::out_line(indented(statement));
    if (!done && stops(done.failure())) return false;
    if (options_.verbose) log::out_line("");
    return true;
  }

  bool complete(const Model& model) {
    report(fmt::format("table `{}` already exists, skip", model.table));
    auto listed = database_.fetch(kListColumns, {model.table});
    if (!listed && stops(listed.failure())) return false;
    // As with the tables, a tolerated listing failure gives an empty set, so an add is attempted
    // for every column of the model.
    const std::set<std::string> columns = listed ? first_column(*listed) : std::set<std::string>{};
    for (const Column& column : model.columns) {
      // Only the name is compared: a column whose type differs from the model is left as it is,
      // and so is a table column the model lacks.
      if (columns.count(column.name)) continue;
      report(fmt::format("add column `{}` for table `{}`", column.full_name, model.table));
      const std::string statement = add_column_statement(model, column);
      auto done = database_.fetch(statement);
      if (options_.verbose) log::out_line("    " + statement);
      if (!done && stops(done.failure())) return false;
    }
    return true;
  }

  void report(const std::string& line) const {
    if (options_.report) log::out_line(line);
  }

  // A failure ends synchronisation silently, or is shown and passed over.
  bool stops(const Error& error) {
    // The error must be stored before returning true, because run() answers with failure_ as soon
    // as a step returns false.
    if (options_.stop_at_first_failure) {
      failure_ = error;
      return true;
    }
    log::out_line("    " + error.text);
    return false;
  }

  Database& database_;
  const SyncOptions& options_;
  Status failure_;
};

}  // namespace

Status synchronise(Database& database, const SyncOptions& options) { return Synchroniser(database, options).run(); }

Status synchronise_alias(std::string_view alias, const SyncOptions& options) {
  freeze_models();
  // The default alias must exist even when another alias is asked for.
  if (database("default") == nullptr) return Error::not_found(std::string(kNoDefaultAlias));
  auto target = database(alias);
  if (target == nullptr) return Error::not_found(fmt::format("unknown DataBase alias name {}", alias));
  return synchronise(*target, options);
}

std::string sql_all() {
  std::string out;
  for (const Model& model : models()) {
    // The separator goes before each statement but the first, so two statements read "A\n\nB\n";
    // without models the result is a single line break.
    if (!out.empty()) out += "\n\n";
    out += create_statement(model);
  }
  return out + "\n";
}

}  // namespace platform::orm
