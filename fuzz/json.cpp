// The JSON reader and writer, fed any bytes as a request or message body.
//
// For each of the records read from outside (structs::GetKonsumen from the consumer routes and
// the welcome-mail queue, models::Transaksis and models::Transaksi_details from the transaction
// and instalment routes) the harness checks that:
//   - reading never fails and writing what was read always succeeds;
//   - what was written reads back to the same record, in both layouts (a fixpoint);
//   - a second, independent reading agrees: Boost.JSON's parser delivers the top-level members,
//     and the rules of the reader (exact name, then the first name equal ignoring case; last
//     readable value wins; a wrong kind keeps the field; a bad time ends the reading; invalid
//     UTF-8 becomes U+FFFD byte by byte) are applied here to fill the expected record.
// It also checks that the reader's well-formedness verdict is Boost.JSON's, except where the
// reader's rules are wider on purpose: lone UTF-16 surrogate escapes, read as U+FFFD.
#include "platform/json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/transaksi.hpp"
#include "models/transaksi_details.hpp"
#include "structs/structs.hpp"
#include "support/check.hpp"

namespace {

namespace bj = boost::json;
namespace json = platform::json;

// ---- The second reading: Boost.JSON's events for the top level of a body.

struct Container {};  // an object or array value, whatever it holds
using Value = std::variant<std::monostate /* null */, bool, std::string, int64_t, uint64_t, double, Container>;

struct Member {
  std::string key;
  Value value;
};

struct TopLevel {
  bool is_object = false;
  std::vector<Member> members;
};

class TopLevelHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TopLevel result;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) result.is_object = true;
    open_container();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close_container(); }
  bool on_array_begin(bj::error_code&) {
    open_container();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return close_container(); }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) { return append(key_, part); }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
      result.members.push_back(Member{std::move(key_), {}});
      key_.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) { return append(string_, part); }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    if (depth_ == 1) {
      string_.append(part.data(), part.size());
      scalar(std::move(string_));
      string_.clear();
    }
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t value, bj::string_view, bj::error_code&) { return scalar(value); }
  bool on_uint64(uint64_t value, bj::string_view, bj::error_code&) { return scalar(value); }
  bool on_double(double value, bj::string_view, bj::error_code&) { return scalar(value); }
  bool on_bool(bool value, bj::error_code&) { return scalar(value); }
  bool on_null(bj::error_code&) { return scalar(std::monostate{}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool append(std::string& into, bj::string_view part) {
    if (depth_ == 1) into.append(part.data(), part.size());
    return true;
  }
  bool scalar(Value value) {
    if (depth_ == 1 && result.is_object) result.members.back().value = std::move(value);
    return true;
  }
  void open_container() {
    scalar(Container{});
    ++depth_;
  }
  bool close_container() {
    --depth_;
    return true;
  }

  std::string key_;
  std::string string_;
  int depth_ = 0;
};

enum class Verdict { well_formed, malformed, wider_rules };

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at body[at], or -1.
int32_t escape_at(std::string_view body, size_t at) {
  if (body.substr(at, 2) != "\\u" || at + 6 > body.size()) return -1;
  int32_t value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    if (hex_digit(body[i]) < 0) return -1;
    value = value << 4 | hex_digit(body[i]);
  }
  return value;
}

// Whether a string of the body holds a UTF-16 surrogate escape that is not half of a pair.
// Boost.JSON refuses those (as a syntax error when a high one stands alone); the reader takes
// them as U+FFFD.
bool has_lone_surrogate(std::string_view body) {
  bool in_string = false;
  for (size_t at = 0; at < body.size(); ++at) {
    if (body[at] == '"') in_string = !in_string;
    if (!in_string || body[at] != '\\') continue;
    const int32_t unit = escape_at(body, at);
    if (unit >= 0xDC00 && unit < 0xE000) return true;
    if (unit >= 0xD800 && unit < 0xDC00) {
      const int32_t low = escape_at(body, at + 6);
      if (low < 0xDC00 || low >= 0xE000) return true;
      at += 6;
    }
    ++at;  // the escaped character
  }
  return false;
}

// Boost.JSON's verdict on the body, with the top level when it is well formed.
Verdict second_parse(std::string_view body, TopLevel& top) {
  if (has_lone_surrogate(body)) return Verdict::wider_rules;
  bj::parse_options options;
  options.max_depth = 10000;  // the reader's own limit
  options.allow_invalid_utf8 = true;
  bj::basic_parser<TopLevelHandler> parser(options);
  bj::error_code error;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), error);
  // Boost.JSON refuses a number whose exponent it cannot hold; the JSON grammar has no such limit.
  if (error == bj::error::exponent_overflow) return Verdict::wider_rules;
  if (error || used != body.size() || !parser.done()) return Verdict::malformed;
  top = std::move(parser.handler().result);
  return Verdict::well_formed;
}

// ---- The reader's rules, applied to the members Boost.JSON delivered.

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `key` equals the ASCII field name ignoring case, as simple Unicode case folding has
// it: besides the ASCII letters, U+017F (long s) folds with s and U+212A (Kelvin) with k.
bool equal_ignoring_case(std::string_view key, std::string_view name) {
  size_t at = 0;
  for (const char wanted : name) {
    const char lower = ascii_lower(wanted);
    if (key.substr(at, 2) == "\xC5\xBF" && lower == 's') {
      at += 2;
    } else if (key.substr(at, 3) == "\xE2\x84\xAA" && lower == 'k') {
      at += 3;
    } else if (at < key.size() && ascii_lower(key[at]) == lower) {
      ++at;
    } else {
      return false;
    }
  }
  return at == key.size();
}

// Bytes that are not valid UTF-8 replaced by U+FFFD, one per byte that starts no valid sequence.
std::string valid_utf8(std::string_view text) {
  std::string out;
  size_t at = 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  while (at < text.size()) {
    const unsigned char first = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (first < 0x80) {
      length = 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      length = 3;
      if (first == 0xE0) low = 0xA0;   // no overlong forms
      if (first == 0xED) high = 0x9F;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
      length = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    }
    bool valid = length > 0 && at + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
      const unsigned char next = byte(at + i);
      valid = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (valid) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return out;
}

using FieldRef = std::variant<int64_t*, std::string*, platform::Time*>;

template <class Record>
std::vector<std::pair<std::string_view, FieldRef>> fields_of(Record& record) {
  std::vector<std::pair<std::string_view, FieldRef>> fields;
  json::detail::for_each_field(record, [&](std::string_view name, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    static_assert(
        std::is_same_v<Field, int64_t> || std::is_same_v<Field, std::string> || std::is_same_v<Field, platform::Time>,
        "the records read from outside hold integers, texts and times only");
    fields.emplace_back(name, &field);
  });
  return fields;
}

// The record the reader's rules make of the members; nothing when the rules leave the outcome
// to what this second reading cannot see (escapes inside a time text, which the reader takes
// undecoded).
template <class Record>
std::optional<Record> expected_record(const TopLevel& top, std::string_view body) {
  Record record{};
  if (!top.is_object) return record;
  auto fields = fields_of(record);
  for (const Member& member : top.members) {
    const std::string key = valid_utf8(member.key);
    FieldRef* field = nullptr;
    for (auto& [name, ref] : fields) {
      if (name == key) {
        field = &ref;
        break;
      }
    }
    for (auto it = fields.begin(); field == nullptr && it != fields.end(); ++it) {
      if (equal_ignoring_case(key, it->first)) field = &it->second;
    }
    if (field == nullptr) continue;
    const Value& value = member.value;
    if (auto* number = std::get_if<int64_t*>(field)) {
      if (const auto* integer = std::get_if<int64_t>(&value)) **number = *integer;
    } else if (auto* text = std::get_if<std::string*>(field)) {
      if (const auto* string = std::get_if<std::string>(&value)) **text = valid_utf8(*string);
    } else if (auto* time = std::get_if<platform::Time*>(field)) {
      if (std::holds_alternative<std::monostate>(value)) continue;
      const auto* string = std::get_if<std::string>(&value);
      if (string == nullptr) return record;  // any other kind ends the reading
      if (body.find('\\') != std::string_view::npos) return std::nullopt;
      const std::optional<platform::Time> parsed = json::parse_time(*string);
      **time = parsed.value_or(platform::Time{});
      if (!parsed) return record;
    }
  }
  return record;
}

// ---- The checks.

template <class Record>
std::string compact(const Record& record, const char* what) {
  platform::Result<std::string> written = json::write(record, json::Layout::compact);
  FUZZ_CHECK(written.ok(), std::string(what) + ": writing a record that was read failed: " + written.error());
  return *written;
}

template <class Record>
void check_record(std::string_view body, const char* name, Verdict verdict, const TopLevel& top) {
  const Record read = json::read<Record>(body);
  const std::string written = compact(read, name);

  const std::string again = compact(json::read<Record>(written), name);
  FUZZ_CHECK(again == written, std::string(name) + ": written " + written + "\nread back and written " + again);

  platform::Result<std::string> indented = json::write(read, json::Layout::indented);
  FUZZ_CHECK(indented.ok(), indented.error());
  const std::string from_indented = compact(json::read<Record>(*indented), name);
  FUZZ_CHECK(from_indented == written,
             std::string(name) + ": indented " + *indented + "\nread back as " + from_indented);

  if (verdict == Verdict::wider_rules) return;
  const std::optional<Record> expected =
      verdict == Verdict::well_formed ? expected_record<Record>(top, body) : Record{};
  if (!expected) return;
  const std::string expected_text = compact(*expected, name);
  FUZZ_CHECK(expected_text == written,
             std::string(name) + ": the reader made " + written + "\nthe rules make " + expected_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz_support::as_text(data, size);

  TopLevel top;
  const Verdict verdict = second_parse(body, top);
  const bool well_formed = json::detail::well_formed(body);
  if (verdict != Verdict::wider_rules) {
    FUZZ_CHECK(well_formed == (verdict == Verdict::well_formed), std::string("the reader finds the body ") +
                                                                     (well_formed ? "well formed" : "malformed") +
                                                                     ", Boost.JSON does not");
  }

  check_record<structs::GetKonsumen>(body, "GetKonsumen", verdict, top);
  check_record<models::Transaksis>(body, "Transaksis", verdict, top);
  check_record<models::Transaksi_details>(body, "Transaksi_details", verdict, top);
  return 0;
}
