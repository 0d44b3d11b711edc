/*
 * Rewrites texts for messages and logs in one forward pass over their bytes. go_quoted() and
 * for_log() share a loop: decode_utf8() gives a rune, its valid flag and value choose between
 * copying and escaping, and its size moves the position on, so the loop ends on broken input too.
 * mask_email_addresses() instead jumps from one "@" to the next and widens each into an address.
 * The functions share no state; each builds a new string, except append_utf8(), which extends the
 * caller's.
 */
#include "platform/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::text {
namespace {

// Runes outside ASCII that a Go string literal still escapes: C1 controls, format characters
// and spaces other than the ASCII blank.
bool printable_beyond_ascii(char32_t r) {
  // The range runs one past the C1 controls to take in U+00A0, the no-break space.
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x205F || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

// `rune` and `bytes` are the same character, decoded and as it stood in the text, so a printable
// one is copied without being encoded again. The named escapes must come first: a line feed is
// also below 0x20 and would otherwise become \x0a.
void append_quoted_rune(std::string& out, char32_t rune, std::string_view bytes) {
  switch (rune) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (rune < 0x20 || rune == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
      } else if (rune < 0x80 || printable_beyond_ascii(rune)) {
        out.append(bytes);
      } else if (rune < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
      }
  }
}

bool control_rune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

// Meant for runes that control_rune() accepts. The highest of these is U+2029, so four hex digits
// always suffice; a rune above U+FFFF would need a surrogate pair in JSON.
void append_json_escape(std::string& out, char32_t rune) {
  switch (rune) {
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
  }
}

// Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 0x61). The neighbours of the
// letters stay outside: '@' becomes '`' and '[' becomes '{'.
bool ascii_alphanumeric(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Bytes from 0x80 up count, so the backward scan does not stop in the middle of a multi-byte
// character.
bool in_local_part(unsigned char c) {
  return ascii_alphanumeric(c) || c >= 0x80 || c == '.' || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool in_domain(unsigned char c) { return ascii_alphanumeric(c) || c >= 0x80 || c == '-' || c == '.'; }

// Where the local part of an address whose "@" is at `at` begins, not before `floor`; `at` when
// there is none.
size_t local_part_start(std::string_view text, size_t floor, size_t at) {
  // The first test guarantees that at - 2 is not before `floor`, so the search below cannot wrap
  // around.
  if (at > floor + 1 && text[at - 1] == '"') {  // a quoted local part
    const size_t opening = text.rfind('"', at - 2);
    // A distance of 2 would be an empty pair of quotes, with no first character to keep, and
    // counts as no local part.
    if (opening != std::string_view::npos && opening >= floor && at - opening > 2) return opening;
    return at;
  }
  size_t begin = at;
  while (begin > floor && in_local_part(static_cast<unsigned char>(text[begin - 1]))) --begin;
  return begin;
}

}  // namespace

std::string mask_email_addresses(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t at = text.find('@');
  while (at != std::string_view::npos) {
    // Passing `copied` as the floor keeps an address from reaching back into text already written.
    // In "a@b@c" the "b" went out as the first domain, so the second "@" finds no local part and
    // the result is "a***@b@c".
    const size_t begin = local_part_start(text, copied, at);
    size_t end = at + 1;
    while (end < text.size() && in_domain(static_cast<unsigned char>(text[end]))) ++end;
    // A lone "@" is passed over without moving `copied`, so the text around it goes out with the
    // next address or with the tail.
    if (begin == at || end == at + 1) {
      at = text.find('@', at + 1);
      continue;
    }
    // A quote is no character of an unquoted local part, so finding one at `begin` proves the
    // quoted form. There the character kept is the one after the quote: "\"ana b\"@x.id" becomes
    // "\"a***\"@x.id".
    const bool quoted = text[begin] == '"';
    const size_t first = quoted ? begin + 1 : begin;
    out.append(text.substr(copied, begin - copied));
    if (quoted) out += '"';
    out.append(text.substr(first, decode_utf8(text, first).size));  // one whole character
    out += quoted ? "***\"" : "***";
    out.append(text.substr(at, end - at));
    copied = end;
    at = text.find('@', end);
  }
  out.append(text.substr(copied));
  return out;
}

// Shifts bind tighter than & and |, so each line takes its six bits before adding the marker.
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string go_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const Rune rune = decode_utf8(text, at);
    // The flag decides, not the value: a genuine U+FFFD in the text decodes to the same value as a
    // broken byte but is copied as it is.
    if (rune.valid) {
      append_quoted_rune(out, rune.value, text.substr(at, rune.size));
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
    }
    at += rune.size;
  }
  out += '"';
  return out;
}

std::string for_log(std::string_view value, size_t limit) {
  std::string out;
  out.reserve(std::min(value.size(), limit) + 16);
  size_t at = 0;
  while (at < value.size()) {
    const Rune rune = decode_utf8(value, at);
    if (at + rune.size > limit) break;  // a rune is kept whole or not at all
    if (!rune.valid) {
      append_utf8(out, kReplacementRune);
    } else if (control_rune(rune.value)) {
      append_json_escape(out, rune.value);
    } else {
      out.append(value.substr(at, rune.size));
    }
    at += rune.size;
  }
  if (at < value.size()) out += fmt::format("…({} more bytes)", value.size() - at);
  return out;
}

}  // namespace platform::text
