// The schema command mode: `PROGRAM orm syncdb|sqlall|help [flags]`.
#include <fmt/format.h>

#include <cstdlib>

#include "platform/cli/flags.hpp"
#include "platform/core/log.hpp"
#include "platform/orm/orm.hpp"

namespace platform::orm {
namespace {

constexpr const char* kUsage =
    "orm command usage:\n"
    "\n"
    "    syncdb     - auto create tables\n"
    "    sqlall     - print sql of create tables\n"
    "    help       - print this help\n"
    "\n";

[[noreturn]] void finish(int status) { std::exit(status); }

// Parses the command's flags; flag errors and help end the process.
void parse_or_exit(cli::FlagSet& flags, const std::vector<std::string>& arguments) {
  const cli::ParseOutcome outcome = flags.parse(arguments);
  switch (outcome.kind) {
    case cli::ParseOutcome::Kind::parsed: return;
    case cli::ParseOutcome::Kind::help: log::err_raw(flags.usage()); finish(0);
    case cli::ParseOutcome::Kind::error: log::err_raw(outcome.message + "\n" + flags.usage()); finish(2);
  }
}

std::shared_ptr<Database> alias_or_exit(const std::string& name) {
  auto found = database(name);
  if (found == nullptr) {
    log::err_line(fmt::format("unknown DataBase alias name {}", name));
    finish(2);
  }
  return found;
}

[[noreturn]] void syncdb(const std::vector<std::string>& arguments) {
  cli::FlagSet flags("orm command: syncdb");
  flags.add_text("db", "default", "DataBase alias name");
  flags.add_bool("force", false, "drop tables before create");
  flags.add_bool("v", false, "verbose info");
  parse_or_exit(flags, arguments);
  auto target = alias_or_exit(flags.text("db"));
  SyncOptions options;
  options.force = flags.boolean("force");
  options.verbose = flags.boolean("v");
  options.stop_at_first_failure = false;
  (void)synchronise(*target, options);  // every failure was printed as it happened
  finish(0);
}

[[noreturn]] void sqlall(const std::vector<std::string>& arguments) {
  cli::FlagSet flags("orm command: sqlall");
  flags.add_text("db", "default", "DataBase alias name");
  parse_or_exit(flags, arguments);
  alias_or_exit(flags.text("db"));
  log::out_raw(sql_all());
  finish(0);
}

}  // namespace

void run_command_mode(int argc, const char* const* argv) {
  if (argc < 2 || std::string_view(argv[1]) != "orm") return;
  freeze_models();
  const std::string command = argc > 2 ? argv[2] : "";
  const std::vector<std::string> arguments(argv + std::min(argc, 3), argv + argc);
  if (command == "syncdb") syncdb(arguments);
  if (command == "sqlall") sqlall(arguments);
  if (!command.empty() && command != "help") log::out_line(fmt::format("unknown command {}", command));
  log::out_raw(kUsage);
  finish(2);
}

}  // namespace platform::orm
