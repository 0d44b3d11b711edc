// Whole decimal integers read from text, checked. A text is well formed when it is the sign the
// caller allows (none; a leading "-"; or a leading "+" or "-") followed by one or more ASCII
// digits and nothing else: no blanks, no other sign, no base prefix, no fraction. Leading zeros
// are fine. A well-formed number outside [least, most] (by default the whole range of T) is out
// of range. An unsigned T takes no "-". Nothing here throws or allocates; any thread may call it.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/core/ascii.hpp"

namespace platform::decimal {

enum class Sign { none, minus, plus_or_minus };  // which leading sign the text may carry
enum class Fault { none, malformed, out_of_range };

template <std::integral T>
struct Reading {
  T value;  // the number; the nearest bound when out of range; 0 when malformed
  Fault fault;
};

template <std::integral T>
Reading<T> read(std::string_view text, Sign sign, std::type_identity_t<T> least = std::numeric_limits<T>::min(),
                std::type_identity_t<T> most = std::numeric_limits<T>::max()) {
  const char first = text.empty() ? '\0' : text.front();
  const bool minus = first == '-' && sign != Sign::none;
  const bool plus = first == '+' && sign == Sign::plus_or_minus;
  const std::string_view digits = text.substr(minus || plus ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::is_digit)) return {0, Fault::malformed};
  if (std::is_unsigned_v<T> && minus) return {0, Fault::malformed};
  T value = 0;
  // from_chars reads the "-" itself and, for digits alone, fails only past the range of T.
  const auto [end, error] = std::from_chars(minus ? text.data() : digits.data(), text.data() + text.size(), value);
  if (error != std::errc()) return {minus ? least : most, Fault::out_of_range};
  if (value < least) return {least, Fault::out_of_range};
  if (value > most) return {most, Fault::out_of_range};
  return {value, Fault::none};
}

// The number, or nothing when the text is malformed or out of range.
template <std::integral T>
std::optional<T> parse(std::string_view text, Sign sign, std::type_identity_t<T> least = std::numeric_limits<T>::min(),
                       std::type_identity_t<T> most = std::numeric_limits<T>::max()) {
  const Reading<T> reading = read<T>(text, sign, least, most);
  if (reading.fault != Fault::none) return std::nullopt;
  return reading.value;
}

}  // namespace platform::decimal
