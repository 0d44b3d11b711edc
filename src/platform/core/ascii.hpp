// ASCII byte helpers for protocol text, settings and keys: digit and hex digit tests, case
// folding of A-Z and a-z only, comparison ignoring that case, and cutting given bytes off the
// ends of a text. Every other byte, UTF-8 included, is left as it is, whatever the process's
// locale. Nothing here fails or allocates except the functions that return a std::string. Pure
// functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::ascii {

inline constexpr std::string_view kBlanks = " \t";              // a header's or a list's blanks
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";  // C's isspace in the C locale
inline constexpr std::string_view kHexDigitsLower = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit (either case), or -1 for any other byte.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text without any of `characters` at its ends; empty when it holds nothing else.
inline std::string_view trim(std::string_view text, std::string_view characters = kWhitespace) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// The text without any of `characters` at its end.
inline std::string_view trim_end(std::string_view text, std::string_view characters = kWhitespace) {
  const size_t last = text.find_last_not_of(characters);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace platform::ascii
