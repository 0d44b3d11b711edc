// Single-dash command-line flags: a named set of text and boolean flags, parsed from a list of
// arguments in the usual convention (-name, --name, -name=value, -name value for text flags).
// Parsing stops at the first argument that is not a flag or after "--"; the rest is kept.
//
// parse() never prints and never ends the process: it returns what happened, and the caller
// writes `message` (for an error) and usage() where it wants them. An error's message is one of
// "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
// "invalid boolean value \"V\" for -NAME: parse error", "bad flag syntax: ARG"; -h and -help
// (when not defined) ask for help.
//
// A FlagSet is a plain value; use one from one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::cli {

// What the arguments asked for: to run with the flags, or only to see the usage. A bad argument
// fails as invalid, with its text.
enum class Parsed { flags, help };

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void add_text(const std::string& name, std::string default_value, std::string help);
  void add_bool(const std::string& name, bool default_value, std::string help);

  Result<Parsed> parse(const std::vector<std::string>& arguments);

  // Current values; a name that was never added reads as empty / false.
  std::string text(std::string_view name) const;
  bool boolean(std::string_view name) const;

  // The arguments left over after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of NAME:" and one entry per flag in name order, each line ended by a line end.
  std::string usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string value;  // "true"/"false" for a boolean flag
    std::string default_value;
    std::string help;
  };

  Result<Parsed> parse_one(std::vector<std::string>::const_iterator& next, std::vector<std::string>::const_iterator end,
                           bool& more);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name, as the listing wants
  std::vector<std::string> rest_;
};

}  // namespace platform::cli
