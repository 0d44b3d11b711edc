// Reading settings from the environment. A setting that is unset or empty takes its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::settings {

// The variable's value, or `fallback` when it is unset or empty.
std::string text(std::string_view name, std::string_view fallback = "");

// The variable read as a decimal integer in [min, max]; `fallback` when unset, empty or unreadable.
int64_t integer(std::string_view name, int64_t fallback, int64_t min, int64_t max);

}  // namespace platform::settings
