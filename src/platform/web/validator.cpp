/*
 * Each rule tests one value and, when it fails, appends a copy of the key with a fixed message, so
 * callers run their rules first and read the failures afterwards. The text rules work on UTF-8
 * bytes in place. Trimming returns a view into the caller's buffer, which must outlive it.
 */
#include "platform/web/validator.hpp"

#include <re2/re2.h>

#include <limits>

#include "platform/core/text.hpp"

namespace platform::web {
namespace {

constexpr std::string_view kRequiredMessage = "Can not be empty";
constexpr std::string_view kEmailMessage = "Must be a valid email address";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

using platform::text::decode_utf8;

// The start of the UTF-8 sequence that ends just before `end`, or end itself when none does.
std::size_t sequence_before(std::string_view text, std::size_t end) {
  // The size must equal the length tried, or "A" before a stray 0x80 would pass as a two-byte
  // sequence. U+3000 (E3 80 80) is found at length 3.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const auto rune = decode_utf8(text, end - length);
    if (rune.valid && rune.size == length) return end - length;
  }
  return end;
}

bool at_most_characters(std::string_view text, size_t max_characters) {
  if (text.size() <= max_characters) return true;  // never more characters than bytes
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); at += decode_utf8(text, at).size) {
    if (++characters > max_characters) return false;
  }
  return true;
}

const RE2& email_pattern() {
  static const RE2 pattern(
      R"(^[\w!#$%&'*+/=?^_`{|}~-]+(?:\.[\w!#$%&'*+/=?^_`{|}~-]+)*@(?:[\w](?:[\w-]*[\w])?\.)+[a-zA-Z0-9](?:[\w-]*[\w])?$)");
  return pattern;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto rune = decode_utf8(text, begin);
    if (!rune.valid || !is_white_space(rune.value)) break;
    begin += rune.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_before(text, end);
    // An invalid byte at the end stops the trimming and stays in the result.
    if (start == end || start < begin) break;
    if (!is_white_space(decode_utf8(text, start).value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void Validator::required(std::string_view key, std::string_view text, size_t max_characters) {
  // The limit applies to the untrimmed text: with a maximum of 2, " a " fails.
  const bool fits = text.find('\0') == std::string_view::npos && at_most_characters(text, max_characters);
  if (!fits || trim_unicode_space(text).empty()) {
    failures_.push_back({std::string(key), std::string(kRequiredMessage)});
  }
}

void Validator::required(std::string_view key, int64_t number) {
  // The 64-bit parameter lets 2147483648 arrive unwrapped and be refused here.
  const bool fits = number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max();
  if (number == 0 || !fits) failures_.push_back({std::string(key), std::string(kRequiredMessage)});
}

void Validator::email(std::string_view key, std::string_view text) {
  // Empty text fails too, so callers must skip this rule for an absent optional address.
  if (!RE2::FullMatch(text, email_pattern())) {
    failures_.push_back({std::string(key), std::string(kEmailMessage)});
  }
}

std::string Validator::check_text() const {
  if (failures_.empty()) return {};
  return failures_.front().key + " " + failures_.front().message;
}

}  // namespace platform::web
