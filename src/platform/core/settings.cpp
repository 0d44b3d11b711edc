#include "platform/core/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace platform::settings {

std::string text(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

int64_t integer(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  const std::string value = text(name);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) return fallback;
  if (number < min || number > max) return fallback;
  return number;
}

}  // namespace platform::settings
