#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/ascii.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace platform::json {
namespace {

// First second of year 0 and of year 10000, proleptic Gregorian, as Unix seconds.
constexpr int64_t kYear0 = -62167219200;
constexpr int64_t kYear10000 = 253402300800;

enum class TimeProblem { none, year, zone };

void append_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += ascii::kHexDigitsLower[code >> shift & 0xF];
}

// Appends `value`, which is not negative, in decimal with leading zeros up to `width` digits.
// By hand: each reply holds a dozen of these, and a formatting library parses its pattern each time.
void append_digits(std::string& out, int64_t value, int width) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (count < width) out.append(static_cast<size_t>(width - count), '0');
  while (count > 0) out += digits[--count];
}

TimeProblem append_rfc3339(std::string& out, const Time& time) {
  int64_t local = 0;
  if (__builtin_add_overflow(time.unix_seconds, int64_t{time.offset_seconds}, &local) || local < kYear0 ||
      local >= kYear10000) {
    return TimeProblem::year;
  }
  const int32_t offset_minutes = time.offset_seconds / 60;
  if (std::abs(offset_minutes) / 60 >= 24) return TimeProblem::zone;

  const CivilTime civil = time.civil();
  append_digits(out, civil.year, 4);
  out += '-';
  append_digits(out, civil.month, 2);
  out += '-';
  append_digits(out, civil.day, 2);
  out += 'T';
  append_digits(out, civil.hour, 2);
  out += ':';
  append_digits(out, civil.minute, 2);
  out += ':';
  append_digits(out, civil.second, 2);
  if (civil.nanosecond != 0) {
    out += '.';
    int64_t fraction = civil.nanosecond;
    int digits = 9;
    for (; fraction % 10 == 0; fraction /= 10) --digits;  // not zero, so this ends
    append_digits(out, fraction, digits);
  }
  if (time.offset_seconds == 0) {
    out += 'Z';
    return TimeProblem::none;
  }
  out += offset_minutes < 0 ? '-' : '+';
  append_digits(out, std::abs(offset_minutes) / 60, 2);
  out += ':';
  append_digits(out, std::abs(offset_minutes) % 60, 2);
  return TimeProblem::none;
}

}  // namespace

std::optional<std::string> format_time(const Time& time) {
  std::string out;
  if (append_rfc3339(out, time) != TimeProblem::none) return std::nullopt;
  return out;
}

namespace detail {

namespace {

// A byte that goes out as it is: printable ASCII (and DEL) other than the quote, the backslash
// and the three that an HTML reader would take for markup.
bool plain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' && byte != '&';
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  size_t at = 0;
  while (at < text.size()) {
    // A run of plain bytes in one piece: most texts are nothing else.
    size_t end = at;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.data() + at, end - at);
    at = end;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': append_escape(out, byte); break;
        default:
          if (byte < 0x20) {
            append_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    const platform::text::Rune rune = platform::text::decode_utf8(text, at);
    if (!rune.valid || rune.value == 0x2028 || rune.value == 0x2029) {
      append_escape(out, static_cast<unsigned>(rune.value));
    } else {
      out.append(text.substr(at, rune.size));
    }
    at += rune.size;
  }
  out += '"';
}

Status append_time(std::string& out, const Time& time) {
  out += '"';
  // On failure out keeps the opening quote but nothing of the time, so the caller must not use it.
  switch (append_rfc3339(out, time)) {
    case TimeProblem::year:
      return Error::invalid(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
          "of range [0,9999]");
    case TimeProblem::zone:
      return Error::invalid(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour "
          "outside of range [0,23]");
    case TimeProblem::none: break;
  }
  out += '"';
  return {};
}

std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  append_indented(out, compact, 0);
  return out;
}

void append_new_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void append_indented(std::string& out, std::string_view compact, int depth) {
  bool opened = false;  // an object or array was just opened: indent unless it closes at once
  bool in_string = false;
  for (size_t at = 0; at < compact.size(); ++at) {
    const char c = compact[at];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote doesn't end
      // the string.
      if (c == '\\' && at + 1 < compact.size()) {
        out += compact[++at];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The line break waits for the character after the bracket: [] and {} stay closed up, while
    // [1,2] puts each element on its own line, one level deeper.
    if (opened && c != '}' && c != ']') {
      opened = false;
      append_new_line(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        opened = true;
        out += c;
        break;
      case ',':
        out += c;
        append_new_line(out, depth);
        break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        if (opened) {
          opened = false;
        } else {
          append_new_line(out, --depth);
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

}  // namespace detail
}  // namespace platform::json
