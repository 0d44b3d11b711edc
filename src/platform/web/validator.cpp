#include "platform/web/validator.hpp"

#include <re2/re2.h>

namespace platform::web {
namespace {

constexpr std::string_view kRequiredMessage = "Can not be empty";
constexpr std::string_view kEmailMessage = "Must be a valid email address";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point that starts at text[at] and its length in bytes; length 0 when the bytes there
// are no valid UTF-8 sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

// The start of the UTF-8 sequence that ends just before `end`, or end itself when none does.
std::size_t sequence_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const auto [c, decoded] = decode_at(text, end - length);
    if (decoded == length) return end - length;
  }
  return end;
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
    const auto [c, length] = decode_at(text, begin);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_before(text, end);
    if (start == end || start < begin) break;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void Validator::required(std::string_view key, std::string_view text) {
  if (trim_unicode_space(text).empty()) failures_.push_back({std::string(key), std::string(kRequiredMessage)});
}

void Validator::required(std::string_view key, int64_t number) {
  if (number == 0) failures_.push_back({std::string(key), std::string(kRequiredMessage)});
}

void Validator::email(std::string_view key, std::string_view text) {
  if (!RE2::FullMatch(text, email_pattern())) {
    failures_.push_back({std::string(key), std::string(kEmailMessage)});
  }
}

std::string Validator::check_text() const {
  if (failures_.empty()) return {};
  return failures_.front().key + " " + failures_.front().message;
}

}  // namespace platform::web
