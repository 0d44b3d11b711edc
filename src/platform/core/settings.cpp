/*
 * Turns raw variable texts into typed values. Each typed check first calls Reader::value(), which
 * folds unset and empty into nothing, then parses the text; on failure it adds a line through
 * reject() and returns the fallback, or an empty string for a listen address. A missing and a
 * refused setting thus return the same value, and only errors(), looked at after the last check,
 * tells them apart. The functions outside the class run the same checks on a Reader that lives for
 * one call.
 */
#include "platform/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/text.hpp"

namespace platform::settings {
namespace {

std::optional<int64_t> whole_number(std::string_view text) {
  return decimal::parse<int64_t>(text, decimal::Sign::minus);
}

// Milliseconds for "<digits><unit>", the unit one of ms, s, m, h or none (seconds).
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  // For "5m" the first non-digit is at 1, so the digits are "5", the unit is "m" and the result is
  // 5 * 60000 = 300000 ms. A leading sign falls into the unit, so "-5s" matches no unit and yields
  // nothing.
  const auto digits_end = text.find_first_not_of("0123456789");
  const std::string_view digits = text.substr(0, digits_end);
  const std::string_view unit = digits_end == std::string_view::npos ? "" : text.substr(digits_end);
  const auto number = whole_number(digits);
  if (!number) return std::nullopt;
  int64_t scale = 0;
  if (unit == "ms")
    scale = 1;
  else if (unit.empty() || unit == "s")
    scale = 1000;
  else if (unit == "m")
    scale = 60 * 1000;
  else if (unit == "h")
    scale = 60 * 60 * 1000;
  else if (unit == "d")
    scale = 24 * 60 * 60 * 1000;
  else
    return std::nullopt;
  // Dividing the limit instead of multiplying the number keeps the check itself from overflowing.
  // The product stays within INT64_MAX / 1000, which leaves room for a later conversion to
  // microseconds; in hours the largest number accepted is 2562047788.
  if (*number > INT64_MAX / scale / 1000) return std::nullopt;  // far beyond any sensible time limit
  return std::chrono::milliseconds(*number * scale);
}

}  // namespace

Lookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy of
    // the name. The value is copied out as well, because a later change to the environment may
    // invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Reader::Reader(Lookup lookup) : lookup_(std::move(lookup)) {}

std::optional<std::string> Reader::value(std::string_view name) const {
  auto found = lookup_(name);
  if (!found || found->empty()) return std::nullopt;
  return found;
}

// go_quoted() escapes quotes and line breaks, so a refused value cannot split its message over
// several lines.
void Reader::reject(std::string_view name, const std::string& value, std::string_view what) {
  errors_.push_back(fmt::format("invalid setting {}={}: {}", name, text::go_quoted(value), what));
}

void Reader::fail(std::string_view name, std::string_view what) {
  errors_.push_back(fmt::format("invalid setting {}: {}", name, what));
}

std::string Reader::text(std::string_view name, std::string_view fallback) {
  return value(name).value_or(std::string(fallback));
}

// Both bounds are inclusive. The fallback is returned as given, without being held against min and
// max.
int64_t Reader::integer(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  const auto given = value(name);
  if (!given) return fallback;
  const auto number = whole_number(*given);
  if (!number || *number < min || *number > max) {
    reject(name, *given, fmt::format("must be a whole number from {} to {}", min, max));
    return fallback;
  }
  return *number;
}

uint16_t Reader::port(std::string_view name, uint16_t fallback) {
  const auto given = value(name);
  if (!given) return fallback;
  const auto number = whole_number(*given);
  if (!number || *number < 1 || *number > 65535) {
    reject(name, *given, "must be a port number from 1 to 65535");
    return fallback;
  }
  // The range check above makes this narrowing exact; without it 65536 would turn into 0.
  return static_cast<uint16_t>(*number);
}

std::chrono::milliseconds Reader::duration(std::string_view name, std::chrono::milliseconds fallback) {
  const auto given = value(name);
  if (!given) return fallback;
  const auto parsed = parse_duration(*given);
  // Zero is refused here and not in parse_duration(), which reads "0s" as a valid 0 ms.
  if (!parsed || parsed->count() <= 0) {
    reject(name, *given, "must be a duration above zero such as 500ms, 10s, 5m or 2h");
    return fallback;
  }
  return *parsed;
}

bool Reader::flag(std::string_view name, bool fallback) {
  const auto given = value(name);
  if (!given) return fallback;
  const std::string word = ascii::lower(*given);
  if (word == "on" || word == "true" || word == "yes" || word == "1") return true;
  if (word == "off" || word == "false" || word == "no" || word == "0") return false;
  reject(name, *given, "must be on or off");
  return fallback;
}

std::string Reader::choice(std::string_view name, std::string_view fallback,
                           std::initializer_list<std::string_view> allowed) {
  const auto given = value(name);
  if (!given) return std::string(fallback);
  // Only the given value is compared with the list; the fallback need not be in it.
  if (std::find(allowed.begin(), allowed.end(), *given) != allowed.end()) return *given;
  std::string list;
  for (std::string_view option : allowed) list += (list.empty() ? "" : ", ") + std::string(option);
  reject(name, *given, "must be one of " + list);
  return std::string(fallback);
}

std::string Reader::listen_address(std::string_view name) {
  const auto given = value(name);
  if (!given) return "";
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and 8080. Without a colon there is no port and the value is refused.
  const auto colon = given->rfind(':');
  const std::string_view host = colon == std::string::npos ? "" : std::string_view(*given).substr(0, colon);
  const auto port =
      colon == std::string::npos ? std::nullopt : whole_number(std::string_view(*given).substr(colon + 1));
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // An unbracketed host may hold no colon or bracket, so "::1:8080" is refused instead of being
  // read as host "::1". An empty host passes, which admits ":8080". What stands between the
  // brackets is not checked.
  const bool host_ok = bracketed || host.find_first_of("[]:") == std::string_view::npos;
  if (!port || *port < 1 || *port > 65535 || !host_ok) {
    reject(name, *given, "must be HOST:PORT (or :PORT for every interface) with a port from 1 to 65535");
    return "";
  }
  return *given;
}

std::string text(std::string_view name, std::string_view fallback) { return Reader().text(name, fallback); }

int64_t integer(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  Reader reader;
  return reader.integer(name, fallback, min, max);
}

}  // namespace platform::settings
