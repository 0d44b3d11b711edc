/*
 * Keeps flags in a map by name, each with its current value as text, and lets a list of arguments
 * overwrite those values. Flags have to be added before parse(), which calls parse_one() for one
 * flag at a time until that reports no more, asks for help or fails. On success the remaining
 * arguments go to rest(), while text(), boolean() and usage() read the map.
 */
#include "platform/cli/flags.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/core/text.hpp"

namespace platform::cli {
namespace {

// The spellings a boolean flag accepts, as the usual flag convention defines them.
bool parse_bool(std::string_view text, bool& value) {
  // Spellings match exactly, so "tRUE" is refused; `value` is written only on a match.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto word : kTrue)
    if (text == word) return value = true, true;
  for (auto word : kFalse)
    if (text == word) return value = false, true;
  return false;
}

Error failure(std::string message) { return Error::invalid(std::move(message)); }

}  // namespace

void FlagSet::add_text(const std::string& name, std::string default_value, std::string help) {
  flags_[name] = Flag{false, default_value, default_value, std::move(help)};
}

// Stores the exact words that boolean() compares with; adding a name again replaces the earlier
// flag.
void FlagSet::add_bool(const std::string& name, bool default_value, std::string help) {
  const std::string text = default_value ? "true" : "false";
  flags_[name] = Flag{true, text, text, std::move(help)};
}

std::string FlagSet::text(std::string_view name) const {
  const auto found = flags_.find(name);
  return found == flags_.end() ? std::string() : found->second.value;
}

bool FlagSet::boolean(std::string_view name) const { return text(name) == "true"; }

// On help or an error, flags set by earlier arguments keep their new values and rest_ is left as
// it was.
Result<Parsed> FlagSet::parse(const std::vector<std::string>& arguments) {
  auto next = arguments.cbegin();
  bool more = true;
  while (more) {
    Result<Parsed> parsed = parse_one(next, arguments.cend(), more);
    if (!parsed || *parsed != Parsed::flags) return parsed;
  }
  rest_.assign(next, arguments.cend());
  return Parsed::flags;
}

Result<Parsed> FlagSet::parse_one(std::vector<std::string>::const_iterator& next,
                                  std::vector<std::string>::const_iterator end, bool& more) {
  more = false;
  if (next == end) return Parsed::flags;
  const std::string& argument = *next;
  // A lone "-" counts as a plain argument and, like an empty one, stays in the rest.
  if (argument.size() < 2 || argument[0] != '-') return Parsed::flags;
  size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    if (argument.size() == 2) {  // "--" ends the flags and is consumed
      ++next;
      return Parsed::flags;
    }
  }
  std::string name = argument.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failure(fmt::format("bad flag syntax: {}", argument));
  ++next;

  bool has_value = false;
  std::string value;
  // Splits at the first '=', so "-filter=a=b" gives "a=b", and "-name=" gives an empty value that
  // still counts as given.
  if (const auto equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
    has_value = true;
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached only when the program has not defined the name itself.
    if (name == "help" || name == "h") return Parsed::help;
    return failure(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = found->second;
  // A boolean flag never takes the next argument: in "-v false" the word "false" ends the flags
  // and goes to the rest.
  if (flag.is_bool) {
    bool on = true;
    if (has_value && !parse_bool(value, on))
      return failure(
          fmt::format("invalid boolean value {} for -{}: parse error", platform::text::go_quoted(value), name));
    flag.value = on ? "true" : "false";
  } else {
    // The next argument is taken as it stands, even "--" or one that starts with a dash.
    if (!has_value && next != end) {
      value = *next++;
      has_value = true;
    }
    if (!has_value) return failure(fmt::format("flag needs an argument: -{}", name));
    flag.value = value;
  }
  // Set only after a whole flag was stored, so every earlier return ends the loop in parse().
  more = true;
  return Parsed::flags;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (!flag.is_bool) entry += " string";
    // A one-letter boolean flag keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (flag.is_bool && flag.default_value == "true") entry += " (default true)";
    if (!flag.is_bool && !flag.default_value.empty())
      entry += fmt::format(" (default {})", platform::text::go_quoted(flag.default_value));
    out += entry + "\n";
  }
  return out;
}

}  // namespace platform::cli
