// Schema synchronisation: create missing tables, add missing columns, build missing indexes,
// report each step.
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {
namespace {

using namespace std::chrono_literals;

// Only the schema the connection creates its tables in counts: a table of the same name in
// another schema would otherwise hide a missing one.
constexpr const char* kListTables =
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_type = 'BASE TABLE' AND table_schema = current_schema()";
constexpr const char* kListColumns =
    "SELECT column_name FROM information_schema.columns "
    "WHERE table_schema = current_schema() AND table_name = $1";
// An index of the name on the table, and whether it is valid: a build that failed or was cut
// short leaves an invalid one behind, which no query uses and which still holds the name.
constexpr const char* kFindIndex =
    "SELECT x.indisvalid FROM pg_indexes i "
    "JOIN pg_index x ON x.indexrelid = format('%I.%I', i.schemaname, i.indexname)::regclass "
    "WHERE i.schemaname = current_schema() AND i.tablename = $1 AND i.indexname = $2";

// Processes that start together build each index once: the look-up and the build run under a
// session lock of the index's name, held outside any transaction, as the build must be.
constexpr const char* kTryIndexLock =
    "SELECT pg_try_advisory_lock(hashtext('danaloka schema index'), hashtext(current_schema() || '.' || $1))";
constexpr const char* kIndexUnlock =
    "SELECT pg_advisory_unlock(hashtext('danaloka schema index'), hashtext(current_schema() || '.' || $1))";
// How long a process waits for another one's build of the same index before it goes on without.
constexpr auto kIndexLockWait = 5min;
constexpr auto kIndexLockPoll = 100ms;
// A build waits for the transactions that write the table or hold older snapshots (a long
// backup, say); past this wait it fails, and is tried again at the next start.
constexpr const char* kBuildLockTimeout = "SET lock_timeout = '60s'";
constexpr const char* kResetLockTimeout = "RESET lock_timeout";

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

Status status_of(const Result<Table>& done) { return done ? Status{} : Status(done.failure()); }

enum class Found { none, valid, invalid };

class Synchroniser {
 public:
  Synchroniser(const Database::SessionFetch& fetch, const SyncOptions& options) : fetch_(fetch), options_(options) {}

  Status run() {
    if (options_.force)
      for (const Model& model : models())
        if (!drop(model)) return failure_;
    auto tables = fetch_(kListTables, {});
    if (!tables && stops(tables.failure())) return failure_;
    const std::set<std::string> existing = tables ? first_column(*tables) : std::set<std::string>{};
    for (const Model& model : models()) {
      const bool carried_on = existing.count(model.table) ? complete(model) : create(model);
      if (!carried_on) return failure_;
    }
    return {};
  }

 private:
  // Each step returns false when synchronisation must end here.
  bool drop(const Model& model) {
    report(fmt::format("drop table `{}`", model.table));
    const std::string statement = drop_statement(model);
    auto done = fetch_(statement, {});
    if (options_.verbose) log::out_raw(fmt::format("    {}\n\n", statement));
    return done || !stops(done.failure());
  }

  bool create(const Model& model) {
    report(fmt::format("create table `{}` ", model.table));
    const std::string statement = create_statement(model);
    auto done = fetch_(statement, {});
    if (options_.verbose) log::out_line(indented(statement));
    if (!done && stops(done.failure())) return false;
    if (done)
      for (const Index& index : model.indexes) build_index(model, index, false);
    if (options_.verbose) log::out_line("");
    return true;
  }

  bool complete(const Model& model) {
    report(fmt::format("table `{}` already exists, skip", model.table));
    auto listed = fetch_(kListColumns, {model.table});
    if (!listed && stops(listed.failure())) return false;
    const std::set<std::string> columns = listed ? first_column(*listed) : std::set<std::string>{};
    for (const Column& column : model.columns) {
      if (columns.count(column.name)) continue;
      report(fmt::format("add column `{}` for table `{}`", column.full_name, model.table));
      const std::string statement = add_column_statement(model, column);
      auto done = fetch_(statement, {});
      if (options_.verbose) log::out_line("    " + statement);
      if (!done && stops(done.failure())) return false;
    }
    for (const Index& index : model.indexes) build_index(model, index, true);
    return true;
  }

  // Builds the index unless a valid one of its name is on the table; an invalid one is dropped
  // and built again. A failure is written to stderr and ends nothing: the table works without
  // the index, only slower. `announce` prints the create-index line (an existing table's form).
  void build_index(const Model& model, const Index& index, bool announce) {
    const auto failed = [&](const std::string& why) {
      log::err_line(fmt::format("create index `{}` for table `{}` failed: {}", index.name, model.table, why));
    };
    if (Status locked = lock(index); !locked) return failed(locked.error());
    const Result<Found> found = find(model, index);
    if (!found) {
      unlock(index);
      return failed(found.error());
    }
    if (*found != Found::valid) {
      if (announce) report(fmt::format("create index `{}` for table `{}`", index.name, model.table));
      if (Status built = build(model, index, *found); !built) failed(built.error());
    }
    unlock(index);
  }

  // The drops and the build wait for the transactions that write the table or hold older
  // snapshots; that wait is bounded for as long as they run.
  Status build(const Model& model, const Index& index, Found found) {
    if (Status bounded = status_of(fetch_(kBuildLockTimeout, {})); !bounded) return bounded;
    Status built = drop_and_build(model, index, found);
    (void)fetch_(kResetLockTimeout, {});
    return built;
  }

  Status drop_and_build(const Model& model, const Index& index, Found found) {
    if (found == Found::invalid) {
      if (Status dropped = execute_printed(drop_index_statement(index)); !dropped) return dropped;
    }
    Status built = execute_printed(index_statement(model, index));
    if (built) return {};
    // The failed build leaves its invalid index behind; only that one is ours to drop.
    const Result<Found> left = find(model, index);
    if (left && *left == Found::invalid) {
      if (Status dropped = execute_printed(drop_index_statement(index)); !dropped) {
        Error error = built.failure();
        error.text += "; the invalid index stays: " + dropped.error();
        return error;
      }
    }
    return built;
  }

  Status execute_printed(const std::string& statement) {
    auto done = fetch_(statement, {});
    if (options_.verbose) log::out_line("    " + statement);
    return status_of(done);
  }

  Result<Found> find(const Model& model, const Index& index) {
    auto found = fetch_(kFindIndex, {model.table, index.name});
    if (!found) return found.failure();
    if (found->rows.empty() || found->rows[0].empty()) return Found::none;
    return found->rows[0][0].text == "t" ? Found::valid : Found::invalid;
  }

  Status lock(const Index& index) {
    const auto deadline = std::chrono::steady_clock::now() + kIndexLockWait;
    for (;;) {
      auto taken = fetch_(kTryIndexLock, {index.name});
      if (!taken) return taken.failure();
      if (!taken->rows.empty() && !taken->rows[0].empty() && taken->rows[0][0].text == "t") return {};
      if (std::chrono::steady_clock::now() >= deadline)
        return Error::transient(fmt::format("another process held its build lock for {} s",
                                            std::chrono::seconds(kIndexLockWait).count()));
      std::this_thread::sleep_for(kIndexLockPoll);
    }
  }

  void unlock(const Index& index) { (void)fetch_(kIndexUnlock, {index.name}); }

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

  const Database::SessionFetch& fetch_;
  const SyncOptions& options_;
  Status failure_;
};

}  // namespace

Status synchronise(Database& database, const SyncOptions& options) {
  return database.in_one_session(
      [&](const Database::SessionFetch& fetch) { return Synchroniser(fetch, options).run(); });
}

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
    if (!out.empty()) out += "\n\n";
    out += create_statement(model);
    for (const Index& index : model.indexes) out += "\n" + index_statement(model, index);
  }
  return out + "\n";
}

}  // namespace platform::orm
