/*
 * Reads JSON in two stages: a checker walks the whole body and accepts or refuses its grammar,
 * then a cursor picks values out of the body without checking the grammar again. Both hold one
 * position that only moves forward, so a caller of the cursor has to consume a value, by reading
 * or skipping it, before asking for the next member or element. Timestamps, integers and key
 * comparison are handled by separate functions that keep no state between calls.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace platform::json {
namespace {

// Deeper bodies count as malformed, as they did for the original decoder.
constexpr size_t kMaxDepth = 10000;

// Just the four bytes that JSON allows between tokens; a form feed or vertical tab there makes the
// body malformed.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using ascii::is_digit;

// The four hex digits at text[at], or -1.
int32_t hex4(std::string_view text, size_t at) {
  // Four digits reach at most 0xFFFF, so -1 can't collide with a real value. "00e9" gives 0xE9, or
  // 233.
  if (at + 4 > text.size()) return -1;
  int32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = ascii::hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// A syntax checker over the whole body; it keeps only a stack of open containers, so any body
// is checked in one pass and memory bounded by the depth limit.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  // Nesting lives in open_ rather than in recursion, so a deep body can't exhaust the call stack.
  // The outer loop expects a value; the inner one runs after a finished value and leaves only on a
  // comma, a failure or the end.
  bool run() {
    for (;;) {
      const Step step = value();
      if (step == Step::failed) return false;
      if (step == Step::opened) continue;  // the container's first value follows
      // After a value: close containers, or move to the next member or element.
      for (;;) {
        skip_whitespace();
        // With no container open the top-level value is done, and only whitespace may follow it.
        if (open_.empty()) return at_ == text_.size();
        if (at_ == text_.size()) return false;
        const char c = text_[at_++];
        if (c == ',') {
          // In an object the comma must be followed by a key and colon, consumed here so that the
          // outer loop again starts at a value.
          if (open_.back() == '{' && !key()) return false;
          break;
        }
        // The closer has to match the innermost opener, so "[1}" fails here.
        if (c != (open_.back() == '{' ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

 private:
  // After opened, the position stands where the container's first value must start, with any key
  // already consumed.
  enum class Step { complete, opened, failed };

  // One value, or the start of a container whose members or elements follow.
  Step value() {
    skip_whitespace();
    if (at_ == text_.size()) return Step::failed;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      if (open_.size() >= kMaxDepth) return Step::failed;
      open_.push_back(c);
      ++at_;
      skip_whitespace();
      // An empty container is closed here because a closer is not accepted where a value is due.
      // That is also why "[1,]" fails: after the comma, "]" matches no kind of value.
      const char close = c == '{' ? '}' : ']';
      if (at_ < text_.size() && text_[at_] == close) {
        ++at_;
        open_.pop_back();
        return Step::complete;
      }
      if (c == '{' && !key()) return Step::failed;
      return Step::opened;
    }
    bool ok = false;
    if (c == '"') {
      ok = string();
    } else if (c == '-' || is_digit(c)) {
      ok = number();
    } else {
      for (std::string_view literal : {"true", "false", "null"}) {
        // Only the prefix is compared. For "nullx" the literal matches, and run() then refuses the
        // "x", which is neither a comma nor a closer.
        if (text_.substr(at_, literal.size()) == literal) {
          at_ += literal.size();
          ok = true;
          break;
        }
      }
    }
    return ok ? Step::complete : Step::failed;
  }

  bool key() {
    skip_whitespace();
    if (at_ == text_.size() || text_[at_] != '"' || !string()) return false;
    skip_whitespace();
    if (at_ == text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  bool string() {
    ++at_;
    while (at_ < text_.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative where char is signed and
      // get refused as control characters.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ == text_.size()) return false;
      const char escaped = text_[at_++];
      if (escaped == 'u') {
        // Only the hex digits matter here; an unpaired surrogate passes and is replaced later by
        // Cursor::read_string.
        if (hex4(text_, at_) < 0) return false;
        at_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (text_[at_] == '-') ++at_;
    if (at_ == text_.size() || !is_digit(text_[at_])) return false;
    // A leading zero stands alone: in "012" the number ends after "0", and run() fails on the "1".
    if (text_[at_++] != '0') digits();
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  // Consumes a run of digits; false when there is none.
  bool digits() {
    const size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  void skip_whitespace() {
    while (at_ < text_.size() && is_whitespace(text_[at_])) ++at_;
  }

  std::string_view text_;
  // Next unread byte. It stays at or below text_.size(), which the substr call in value() relies
  // on.
  size_t at_ = 0;
  // One '{' or '[' per container still open, innermost last.
  std::vector<char> open_;
};

// The digits of text[at, at + count) as a number within [min, max], or -1.
int parse_field(std::string_view text, size_t at, size_t count, int min, int max) {
  // The position must lie within text, since substr throws past the end; parse_time checks lengths
  // before calling. The -1 works as a failure mark because the callers pass no negative minimum.
  return decimal::parse<int>(text.substr(at, count), decimal::Sign::none, min, max).value_or(-1);
}

}  // namespace

std::optional<Time> parse_time(std::string_view text) {
  constexpr size_t kDateTimeLength = 19;  // 2006-01-02T15:04:05
  if (text.size() < kDateTimeLength) return std::nullopt;
  CivilTime civil;
  const int year = parse_field(text, 0, 4, 0, 9999);
  civil.month = parse_field(text, 5, 2, 1, 12);
  civil.day = parse_field(text, 8, 2, 1, 31);
  civil.hour = parse_field(text, 11, 2, 0, 23);
  civil.minute = parse_field(text, 14, 2, 0, 59);
  civil.second = parse_field(text, 17, 2, 0, 59);
  civil.year = year;
  // The field ranges let day 31 through for any month, so the date as a whole is checked too, and
  // only once its parts are known to be good.
  if (year < 0 || civil.month < 0 || civil.day < 0 || civil.hour < 0 || civil.minute < 0 || civil.second < 0 ||
      !is_valid_date(year, civil.month, civil.day)) {
    return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kDateTimeLength);

  // A dot with no digit after it stays in rest and fails the zone checks below.
  if (rest.size() >= 2 && rest[0] == '.' && is_digit(rest[1])) {
    size_t end = 1;
    int scale = 100'000'000;
    while (end < rest.size() && is_digit(rest[end])) {
      // The first digit counts hundreds of millions: ".25" gives 200,000,000 + 50,000,000
      // nanoseconds. After nine digits scale is 0.
      civil.nanosecond += (rest[end] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++end;
    }
    rest.remove_prefix(end);
  }

  if (rest == "Z") return Time::from_civil(civil, 0);
  // The length is tested first, which keeps the indexing below it within rest.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
    return std::nullopt;
  }
  const int hours = parse_field(rest, 1, 2, 0, 23);
  const int minutes = parse_field(rest, 4, 2, 0, 59);
  if (hours < 0 || minutes < 0) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800 seconds.
  const int32_t offset = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return Time::from_civil(civil, offset);
}

namespace detail {

bool well_formed(std::string_view body) { return Checker(body).run(); }

bool parse_int(std::string_view number, int64_t& value) {
  const std::optional<int64_t> parsed = decimal::parse<int64_t>(number, decimal::Sign::minus);
  // On failure the caller's value is left as it was.
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// Walks name by byte and key by rune, as a folded rune can take more bytes than the letter it
// matches: the Kelvin sign is three bytes against one "k".
bool equal_fold(std::string_view key, std::string_view name) {
  size_t at = 0;
  for (const char wanted : name) {
    if (at == key.size()) return false;
    const text::Rune rune = text::decode_utf8(key, at);
    char folded = 0;
    if (rune.value < 0x80) {
      folded = ascii::lower(static_cast<char>(rune.value));
    } else if (rune.value == 0x017F) {  // long s folds with s
      folded = 's';
    } else if (rune.value == 0x212A) {  // Kelvin sign folds with k
      folded = 'k';
    } else {
      return false;
    }
    if (folded != ascii::lower(wanted)) return false;
    at += rune.size;
  }
  // Refuses a key that merely starts with name.
  return at == key.size();
}

// ---- Cursor: the body was checked, so the walk trusts its syntax but never leaves its bounds.

void Cursor::skip_whitespace() {
  while (at_ < body_.size() && is_whitespace(body_[at_])) ++at_;
}

// Decides by the first byte alone and consumes nothing but whitespace, so the matching read or
// skip can follow.
Kind Cursor::peek() {
  skip_whitespace();
  if (at_ >= body_.size()) return Kind::end;
  switch (body_[at_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return Kind::number;
  }
}

// Starts on the opening quote and ends just past the closing one. An escape is stepped over as two
// bytes, so an escaped quote doesn't end the string.
void Cursor::skip_string() {
  ++at_;
  while (at_ < body_.size() && body_[at_] != '"') at_ += body_[at_] == '\\' ? 2 : 1;
  ++at_;
}

void Cursor::skip_value() {
  const Kind kind = peek();
  if (kind == Kind::end) return;
  if (kind == Kind::string) {
    skip_string();
    return;
  }
  if (kind != Kind::object && kind != Kind::array) {
    while (at_ < body_.size() && std::string_view(",}] \t\r\n").find(body_[at_]) == std::string_view::npos) ++at_;
    return;
  }
  // One counter serves both bracket kinds, since the checker has already matched them. For
  // {"a":[1]} it goes 1, 2, 1, 0 and the walk stops past the last brace.
  size_t depth = 0;
  while (at_ < body_.size()) {
    const char c = body_[at_];
    if (c == '"') {
      // Brackets inside strings must not change the depth.
      skip_string();
      continue;
    }
    ++at_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

// The result is a view into the body, and is empty, with the cursor left in place, when no number
// starts here.
std::string_view Cursor::read_number() {
  skip_whitespace();
  const size_t start = at_;
  while (at_ < body_.size() && std::string_view("+-.eE0123456789").find(body_[at_]) != std::string_view::npos) ++at_;
  return body_.substr(start, at_ - start);
}

// Returns the bytes between the quotes with escapes left undecoded, as a view into the body.
// skip_string ends past the closing quote, hence the -1 in the length.
std::string_view Cursor::read_raw_string() {
  skip_whitespace();
  const size_t start = at_ + 1;
  skip_string();
  return body_.substr(start, at_ - 1 - start);
}

std::string Cursor::read_string() {
  skip_whitespace();
  std::string out;
  ++at_;
  while (at_ < body_.size() && body_[at_] != '"') {
    const char c = body_[at_];
    if (c != '\\') {
      // The checker doesn't look at UTF-8, so broken sequences are replaced here.
      const text::Rune rune = text::decode_utf8(body_, at_);
      if (rune.valid) {
        out.append(body_.substr(at_, rune.size));
      } else {
        text::append_utf8(out, text::kReplacementRune);
      }
      at_ += rune.size;
      continue;
    }
    const char escaped = at_ + 1 < body_.size() ? body_[at_ + 1] : '\0';
    at_ += 2;
    switch (escaped) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t rune = static_cast<char32_t>(hex4(body_, at_));
        at_ += 4;
        if (rune >= 0xD800 && rune < 0xE000) {
          // A high surrogate takes a following low-surrogate escape with it; anything else,
          // and a lone low surrogate, reads as U+FFFD and leaves what follows unread.
          const bool paired = rune < 0xDC00 && body_.substr(at_, 2) == "\\u";
          const int32_t low = paired ? hex4(body_, at_ + 2) : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The six bytes skipped next are the second escape.
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            at_ += 6;
          } else {
            rune = text::kReplacementRune;
          }
        }
        text::append_utf8(out, rune);
        break;
      }
      default: out += escaped;  // quote, backslash, slash
    }
  }
  ++at_;
  return out;
}

// Steps over the opening bracket; next_member or next_element is then called until it returns
// false.
void Cursor::begin_container() {
  skip_whitespace();
  ++at_;
}

// On true the cursor stands after the colon and key holds the decoded name. On false the closing
// brace has been consumed, so the enclosing container can go on.
bool Cursor::next_member(std::string& key) {
  skip_whitespace();
  if (at_ >= body_.size() || body_[at_] == '}') {
    ++at_;
    return false;
  }
  if (body_[at_] == ',') ++at_;
  key = read_string();
  skip_whitespace();
  ++at_;  // the colon
  return true;
}

bool Cursor::next_element() {
  skip_whitespace();
  if (at_ >= body_.size() || body_[at_] == ']') {
    ++at_;
    return false;
  }
  // No comma precedes the first element, so it is optional here; the checker has already refused
  // misplaced ones.
  if (body_[at_] == ',') ++at_;
  return true;
}

}  // namespace detail
}  // namespace platform::json
