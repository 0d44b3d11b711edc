// Text helpers the modules share: reading and writing UTF-8 one rune at a time, quoting a text as
// a Go string literal for messages that show a value as "%q" does, making an outside value safe
// to put in a log line, and masking the e-mail addresses in a text.
//
// Nothing here fails: bytes that are not UTF-8 come back as an invalid rune of one byte (the
// caller decides whether that is U+FFFD or an escape). Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacementRune = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;  // bytes taken; 1 for an invalid byte
  bool valid;
};

// Decodes the rune at text[at] (at < text.size()). An invalid byte yields {U+FFFD, 1, false}, so
// a broken sequence becomes one invalid rune per byte: truncated sequences, overlong forms,
// surrogates and values past U+10FFFF count as broken. Inline because the JSON reader calls it
// for every byte of a string.
inline Rune decode_utf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto invalid = Rune{kReplacementRune, 1, false};
  const size_t left = text.size() - at;
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1, true};
  const auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < left && byte(i) >= low && byte(i) <= high;
  };
  if (first >= 0xC2 && first <= 0xDF) {
    if (!continuation(1)) return invalid;
    return {static_cast<char32_t>((first & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned char low = first == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = first == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2)) return invalid;
    return {static_cast<char32_t>((first & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned char low = first == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = first == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return invalid;
    return {
        static_cast<char32_t>((first & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
        4, true};
  }
  return invalid;
}

// Appends the UTF-8 form of a rune (at most U+10FFFF; surrogates are the caller's concern).
void append_utf8(std::string& out, char32_t rune);

// The text in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v; \xNN for C0 controls,
// DEL and each byte that is not UTF-8; \uNNNN or \UNNNNNNNN for runes Go does not print (C1
// controls, format characters, spaces other than the ASCII blank); every other rune as it is.
std::string go_quoted(std::string_view text);

// An outside value (a message body, a relay's reply, a request path) made safe for one log line:
// control characters (C0, DEL, C1, U+2028 and U+2029) become JSON escapes (\n, \t, \u0007, ...),
// bytes that are not UTF-8 become U+FFFD, and everything else stays as it is. Past `limit` bytes of
// the value the rest is cut and counted: "…(N more bytes)". So no value can start a line of its own
// or make one line without bound.
inline constexpr size_t kLogValueLimit = 2048;
std::string for_log(std::string_view value, size_t limit = kLogValueLimit);

// The text with the local part of each e-mail address in it cut to its first character and
// "***" ("<ana.maria@example.com>" becomes "<a***@example.com>"), for logs that must not name
// people. An address is a run of the characters a local part may hold (ASCII letters, digits,
// !#$%&'*+-/=?^_`{|}~ and dots, and any byte beyond ASCII), or a quoted string, then "@" and at
// least one character of a domain. Everything else stays as it is.
std::string mask_email_addresses(std::string_view text);

}  // namespace platform::text
