// The schema command mode: `PROGRAM orm syncdb|sqlall|help [flags]`.
#include <fmt/format.h>

#include <optional>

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

// Parses the command's flags; on help or a flag error, the status the command ends with.
std::optional<int> parse_flags(cli::FlagSet& flags, const std::vector<std::string>& arguments) {
  // A flag error ends the command with 2 and prints the message before the usage; a request for
  // help ends it with 0.
  const Result<cli::Parsed> parsed = flags.parse(arguments);
  if (!parsed) {
    log::err_raw(parsed.error() + "\n" + flags.usage());
    return 2;
  }
  if (*parsed == cli::Parsed::help) {
    log::err_raw(flags.usage());
    return 0;
  }
  return std::nullopt;
}

// Prints the complaint itself, so callers only have to test for null and return their status.
std::shared_ptr<Database> known_alias(const std::string& name) {
  auto found = database(name);
  if (found == nullptr) log::err_line(fmt::format("unknown DataBase alias name {}", name));
  return found;
}

int syncdb(const std::vector<std::string>& arguments) {
  cli::FlagSet flags("orm command: syncdb");
  flags.add_text("db", "default", "DataBase alias name");
  flags.add_bool("force", false, "drop tables before create");
  flags.add_bool("v", false, "verbose info");
  if (auto ended = parse_flags(flags, arguments)) return *ended;
  auto target = known_alias(flags.text("db"));
  if (target == nullptr) return 2;
  SyncOptions options;
  options.force = flags.boolean("force");
  options.verbose = flags.boolean("v");
  // One failed table doesn't keep the others from being tried, and the command still ends with 0.
  options.stop_at_first_failure = false;
  (void)synchronise(*target, options);  // every failure was printed as it happened
  return 0;
}

int sqlall(const std::vector<std::string>& arguments) {
  cli::FlagSet flags("orm command: sqlall");
  flags.add_text("db", "default", "DataBase alias name");
  if (auto ended = parse_flags(flags, arguments)) return *ended;
  // The alias is only checked to exist; the SQL printed doesn't depend on which database it names.
  if (known_alias(flags.text("db")) == nullptr) return 2;
  log::out_raw(sql_all());
  return 0;
}

}  // namespace

// Returns nothing when the first argument isn't "orm", which tells the caller to carry on with its
// normal start; otherwise the exit status. The aliases have to be registered before this call, or
// known_alias won't find them.
std::optional<int> run_command_mode(int argc, const char* const* argv) {
  if (argc < 2 || std::string_view(argv[1]) != "orm") return std::nullopt;
  freeze_models();
  const std::string command = argc > 2 ? argv[2] : "";
  // Whatever follows the command name. The min keeps the range valid when none is given: with argc
  // 2 it is empty, and for "PROGRAM orm syncdb -force" it holds only "-force".
  const std::vector<std::string> arguments(argv + std::min(argc, 3), argv + argc);
  if (command == "syncdb") return syncdb(arguments);
  if (command == "sqlall") return sqlall(arguments);
  // No command, "help" and an unknown one all end in the usage text and status 2; only the unknown
  // one is named first.
  if (!command.empty() && command != "help") log::out_line(fmt::format("unknown command {}", command));
  log::out_raw(kUsage);
  return 2;
}

}  // namespace platform::orm
