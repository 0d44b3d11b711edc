// Settings from the environment, read and checked once, at start-up, by main.
//
// A Reader looks variables up (in the process environment unless told otherwise) and checks each
// against what it must be. A variable that is unset or empty takes its default. Every failed check
// is kept as one line that names the variable and says what is wrong; the value is repeated only
// by the checks for numbers, durations, switches, choices and addresses, which never hold a secret,
// so a password or token never reaches the line. The reader does not stop at the first bad value:
// the caller gets every line at once and ends start-up before anything connects.
//
// Not thread-safe; use it on the main thread before anything else starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::settings {

// Finds a variable's value; nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

Lookup process_environment();

class Reader {
 public:
  explicit Reader(Lookup lookup = process_environment());

  // The value as it is; any text is valid.
  std::string text(std::string_view name, std::string_view fallback = "");
  // A decimal integer in [min, max].
  int64_t integer(std::string_view name, int64_t fallback, int64_t min, int64_t max);
  // A TCP port, 1 to 65535.
  uint16_t port(std::string_view name, uint16_t fallback);
  // A whole number with a unit: "500ms", "10s", "5m", "2h", "30d"; a bare number counts as
  // seconds. Must be above zero.
  std::chrono::milliseconds duration(std::string_view name, std::chrono::milliseconds fallback);
  // "on", "true", "yes", "1" or "off", "false", "no", "0", in any letter case.
  bool flag(std::string_view name, bool fallback);
  // One of `allowed`, compared exactly.
  std::string choice(std::string_view name, std::string_view fallback, std::initializer_list<std::string_view> allowed);
  // A listen address "host:port", "[v6 address]:port" or ":port" (every interface) with a port of
  // 1 to 65535; empty when unset (no listener).
  std::string listen_address(std::string_view name);

  // Records a failed check made by the caller (a URL that does not parse, say). `what` must not
  // repeat a secret value.
  void fail(std::string_view name, std::string_view what);

  // One line per failed check, in the order the checks ran.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::optional<std::string> value(std::string_view name) const;
  void reject(std::string_view name, const std::string& value, std::string_view what);

  Lookup lookup_;
  std::vector<std::string> errors_;
};

// The variable's value, or `fallback` when it is unset or empty. Unchecked: kept only until every
// module takes its settings from main's configuration.
std::string text(std::string_view name, std::string_view fallback = "");
int64_t integer(std::string_view name, int64_t fallback, int64_t min, int64_t max);

}  // namespace platform::settings
