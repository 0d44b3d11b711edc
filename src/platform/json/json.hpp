// JSON writer and reader for described records (see describe.hpp), with the system's rules.
//
// write(value, layout) turns a value into JSON text; write(out, value, layout) appends the same
// text to a string the caller keeps. A value may be a text (std::string), an
// integer, a platform::Time, a described record, a platform::List or std::vector of such values,
// or null (std::nullptr_t, std::monostate). Records are objects keyed by their field names in
// declaration order; embedded parts contribute their keys in place; every field is written;
// a List never filled is null. Texts escape quote, backslash, control characters, <, >, &,
// U+2028 and U+2029, and write each byte that is not valid UTF-8 as \ufffd. Times are RFC 3339
// with up to nine fraction digits. Layout::compact has no whitespace outside strings;
// Layout::indented puts every member and element on a line of its own, two spaces per level.
// Fails only for a time whose year (at its offset) lies outside 0..9999 or whose offset is a day
// or more; the error text is the one the original encoder gave.
//
// read<T>(body) / read_into(body, record) never fail: a body that is not well-formed JSON (this
// includes nesting deeper than 10000 levels) or whose top level is not an object fills nothing.
// Otherwise each key fills the field of that exact name, else the first field (in declaration
// order, embedded fields in place) whose name equals it ignoring case; unmatched keys are skipped;
// null keeps a field as it is (a list becomes never-filled); a value of the wrong kind keeps the
// field as it is, so among duplicate keys the last readable value wins; integers accept only
// numbers without fraction or exponent within int64. A time field takes null or an RFC 3339
// string; any other value ends the reading there (a string that is no RFC 3339 time first sets
// the field to the zero time). Escapes are resolved; invalid UTF-8 and lone surrogate escapes
// read as U+FFFD.
//
// ArrayWriter<T> and ListsWriter<Record> write the same bytes as write() piece by piece, for
// replies too long to hold whole: an array of T, or a record whose members are all lists (each
// member streamed as an array). Each call appends its piece to a buffer the caller owns; the
// pieces of open(), every append() and close(), joined, equal write() of the whole value in the
// same layout (a never-filled list, written as null, has no streamed form: the caller decides
// when to send null instead). append() fails exactly where write() would fail for that element,
// and then leaves the buffer as it was; members out of declaration order are refused. A writer
// keeps only its position and one element's scratch text, so memory stays flat however many
// elements pass. One writer belongs to one reply; it is not shared between threads.
//
// format_time / parse_time are the RFC 3339 texts of the writer and reader for other modules.
//
// Everything here is pure: any thread may call it. Memory use stays proportional to the input.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/time.hpp"
#include "platform/json/describe.hpp"

namespace platform::json {

enum class Layout { compact, indented };

// RFC 3339 text of a time ("2006-01-02T15:04:05.999999999-07:00", trailing fraction zeros
// dropped, "Z" for offset zero); nullopt when the year at its offset is outside 0..9999 or the
// offset is 24 hours or more.
std::optional<std::string> format_time(const Time& time);

// Reads the RFC 3339 form the reader accepts: "YYYY-MM-DDThh:mm:ss", an optional fraction of
// any length (digits past the ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm". Upper-case T
// and Z only; the date must exist. nullopt for anything else.
std::optional<Time> parse_time(std::string_view text);

namespace detail {

// ---- writing ----
void append_string(std::string& out, std::string_view text);
Status append_time(std::string& out, const Time& time);
// Re-lays compact JSON text (no whitespace outside strings) in the indented layout.
std::string indent(std::string_view compact);
// The same, appended to `out`, for a value that sits `depth` levels deep: its inner lines are
// indented as they would be inside the enclosing value.
void append_indented(std::string& out, std::string_view compact, int depth);
// A line break and the indentation of `depth` levels.
void append_new_line(std::string& out, int depth);

// ---- reading ----
bool well_formed(std::string_view body);

enum class Kind { object, array, string, number, boolean, null, end };

// Walks a body that well_formed() accepted. Each read_/skip_ call consumes one value.
class Cursor {
 public:
  explicit Cursor(std::string_view body) : body_(body) {}

  Kind peek();  // the kind of the next value, after whitespace
  void skip_value();
  std::string_view read_number();      // the number's text
  std::string read_string();           // decoded: escapes resolved, invalid UTF-8 as U+FFFD
  std::string_view read_raw_string();  // the bytes between the quotes, undecoded

  void begin_container();  // consumes '{' or '['
  // Moves to the next member of an object, reading its key into `key`; false (and the closing
  // brace consumed) when the object ends.
  bool next_member(std::string& key);
  // Moves to the next element of an array; false (and the bracket consumed) when it ends.
  bool next_element();

 private:
  void skip_whitespace();
  void skip_string();
  std::string_view body_;
  size_t at_ = 0;
};

bool parse_int(std::string_view number, int64_t& value);
// Case-insensitive equality as Unicode simple folding gives it for an ASCII field name.
bool equal_fold(std::string_view key, std::string_view name);

template <class T>
inline constexpr bool is_text_v = std::is_convertible_v<const T&, std::string_view> && !is_record_v<T>;

// The type of the member a pointer to member points at.
template <class Pointer>
struct member_of;
template <class Class, class Member>
struct member_of<Member Class::*> {
  using type = Member;
};
// Whether a described member (a Boost.Describe descriptor) is a platform::List.
template <class Described>
using is_list_member = is_list<typename member_of<std::remove_cv_t<decltype(Described::pointer)>>::type>;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Calls f(name, field) for each field of `record` in order, embedded parts' fields in place.
template <class Record, class F>
void for_each_field(Record& record, F&& f) {
  for_each_member(record, [&](std::string_view name, auto& member) {
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (is_embedded_v<Member>) {
      using Part = typename is_embedded<Member>::part;
      if constexpr (std::is_const_v<Record>) {
        for_each_field(static_cast<const Part&>(member), f);
      } else {
        for_each_field(static_cast<Part&>(member), f);
      }
    } else {
      f(name, member);
    }
  });
}

template <class T>
Status append_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    out += "null";
  } else if constexpr (is_text_v<T>) {
    append_string(out, std::string_view(value));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_same_v<T, Time>) {
    return append_time(out, value);
  } else if constexpr (is_list_v<T>) {
    if (!value) {
      out += "null";
      return {};
    }
    return append_value(out, *value);
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      if (Status status = append_value(out, value[i]); !status) return status;
    }
    out += ']';
  } else if constexpr (is_record_v<T>) {
    Status status;
    bool first = true;
    out += '{';
    for_each_field(value, [&](std::string_view name, const auto& field) {
      if (!status) return;
      if (!first) out += ',';
      first = false;
      append_string(out, name);
      out += ':';
      status = append_value(out, field);
    });
    if (!status) return status;
    out += '}';
  } else {
    static_assert(!sizeof(T), "this type has no JSON form");
  }
  return {};
}

// Whether reading goes on after a value: a bad time ends it.
enum class Flow { go_on, stop };

template <class Record>
Flow read_object(Cursor& cursor, Record& record);

template <class T>
Flow read_value(Cursor& cursor, T& field) {
  const Kind kind = cursor.peek();
  if constexpr (std::is_same_v<T, int64_t>) {
    if (kind != Kind::number) {
      cursor.skip_value();
    } else if (int64_t number = 0; parse_int(cursor.read_number(), number)) {
      field = number;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == Kind::string) {
      field = cursor.read_string();
    } else {
      cursor.skip_value();
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (kind == Kind::null) {
      cursor.skip_value();
    } else if (kind != Kind::string) {
      return Flow::stop;
    } else if (std::optional<Time> time = parse_time(cursor.read_raw_string())) {
      field = *time;
    } else {
      field = Time{};
      return Flow::stop;
    }
  } else if constexpr (is_list_v<T>) {
    if (kind == Kind::null) field.reset();
    if (kind != Kind::array) {
      cursor.skip_value();
      return Flow::go_on;
    }
    // Like the original decoder, a list read again reuses its earlier elements in place.
    if (!field) field.emplace();
    cursor.begin_container();
    size_t count = 0;
    while (cursor.next_element()) {
      if (count == field->size()) field->emplace_back();
      const Flow flow = read_value(cursor, (*field)[count++]);
      if (flow == Flow::stop) {
        field->resize(count);
        return flow;
      }
    }
    field->resize(count);
  } else if constexpr (is_record_v<T>) {
    if (kind != Kind::object) {
      cursor.skip_value();
      return Flow::go_on;
    }
    return read_object(cursor, field);
  } else {
    static_assert(!sizeof(T), "this field type cannot be read from JSON");
  }
  return Flow::go_on;
}

template <class Record>
Flow read_member(Cursor& cursor, Record& record, std::string_view key) {
  bool matched = false;
  Flow flow = Flow::go_on;
  auto read_if = [&](auto matches) {
    for_each_field(record, [&](std::string_view name, auto& field) {
      if (matched || !matches(name)) return;
      matched = true;
      flow = read_value(cursor, field);
    });
  };
  read_if([&](std::string_view name) { return name == key; });
  if (!matched) read_if([&](std::string_view name) { return equal_fold(key, name); });
  if (!matched) cursor.skip_value();
  return flow;
}

template <class Record>
Flow read_object(Cursor& cursor, Record& record) {
  cursor.begin_container();
  std::string key;
  while (cursor.next_member(key)) {
    if (read_member(cursor, record, key) == Flow::stop) return Flow::stop;
  }
  return Flow::go_on;
}

}  // namespace detail

// write() appended to `out`, a buffer the caller keeps (a reply body): the same bytes, and on
// failure `out` is as it was.
template <class T>
Status write(std::string& out, const T& value, Layout layout) {
  if (layout == Layout::indented) {
    std::string compact;
    if (Status status = detail::append_value(compact, value); !status) return status;
    out += detail::indent(compact);
    return {};
  }
  const size_t mark = out.size();
  if (Status status = detail::append_value(out, value); !status) {
    out.resize(mark);
    return status;
  }
  return {};
}

template <class T>
Result<std::string> write(const T& value, Layout layout) {
  std::string out;
  if (Status status = write(out, value, layout); !status) return status.failure();
  return out;
}

template <class Record>
class ListsWriter;

// Streams a JSON array of T: open(), then append() for each element as it comes, then close().
template <class T>
class ArrayWriter {
 public:
  explicit ArrayWriter(Layout layout) : ArrayWriter(layout, 0) {}

  // Appends the opening bracket.
  void open(std::string& out) const { out += '['; }

  // Appends the separator (none before the first element) and the element. On failure (an
  // element write() could not encode, with write()'s error text) `out` is as it was and the
  // element does not count.
  Status append(std::string& out, const T& element) {
    if (layout_ == Layout::compact) {
      const size_t mark = out.size();
      if (count_ > 0) out += ',';
      if (Status status = detail::append_value(out, element); !status) {
        out.resize(mark);
        return status;
      }
    } else {
      scratch_.clear();
      if (Status status = detail::append_value(scratch_, element); !status) return status;
      if (count_ > 0) out += ',';
      detail::append_new_line(out, depth_ + 1);
      detail::append_indented(out, scratch_, depth_ + 1);
    }
    ++count_;
    return {};
  }

  // Appends the closing bracket: "[]" for no elements, as write() gives for an empty list.
  void close(std::string& out) const {
    if (layout_ == Layout::indented && count_ > 0) detail::append_new_line(out, depth_);
    out += ']';
  }

  // The elements appended so far.
  size_t size() const { return count_; }

 private:
  template <class Record>
  friend class ListsWriter;
  ArrayWriter(Layout layout, int depth) : layout_(layout), depth_(depth) {}

  Layout layout_;
  int depth_;  // nesting level of the array itself
  size_t count_ = 0;
  std::string scratch_;  // the element's compact text, before it is laid out indented
};

// Streams a record whose members are all lists, as the object write() makes of it, e.g.
// {"Transaksis":[...],"Transaksi_details":[...]}: open(); then for each member in declaration
// order member(), whose array the caller fills and closes; then close().
template <class Record>
class ListsWriter {
  using Members = boost::describe::describe_members<Record, boost::describe::mod_public>;
  static_assert(is_record_v<Record> && boost::mp11::mp_size<Members>::value > 0, "a record with members");
  static_assert(boost::mp11::mp_all_of<Members, detail::is_list_member>::value,
                "every member of the record must be a platform::List");

 public:
  explicit ListsWriter(Layout layout) : layout_(layout) {}

  // Appends the opening brace.
  void open(std::string& out) const { out += '{'; }

  // Appends the member's key and its array's opening bracket, and returns the writer of that
  // array; close it before the next member. An error, with nothing appended, when `field` is
  // not the next member in declaration order.
  template <class Element>
  Result<ArrayWriter<Element>> member(std::string& out, List<Element> Record::*field) {
    size_t index = 0;
    bool found = false;
    std::string_view name;
    boost::mp11::mp_for_each<Members>([&](auto described) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(described.pointer)>, List<Element> Record::*>) {
        if (!found && described.pointer == field) {
          found = true;
          name = described.name;
        }
      }
      if (!found) ++index;
    });
    if (!found || index != next_) {
      return Error::permanent(fmt::format("json: member {} streamed out of order", found ? name : "?"));
    }
    if (next_ > 0) out += ',';
    if (layout_ == Layout::indented) detail::append_new_line(out, 1);
    detail::append_string(out, name);
    out += layout_ == Layout::indented ? ": " : ":";
    ++next_;
    ArrayWriter<Element> array(layout_, 1);
    array.open(out);
    return array;
  }

  // Appends the closing brace. An error, with nothing appended, while members are missing.
  Status close(std::string& out) const {
    if (next_ != boost::mp11::mp_size<Members>::value)
      return Error::permanent("json: record closed before its last member");
    if (layout_ == Layout::indented) detail::append_new_line(out, 0);
    out += '}';
    return {};
  }

 private:
  Layout layout_;
  size_t next_ = 0;  // index of the member member() accepts next
};

// True when `body` is well-formed JSON whose top level is an object: what read() fills from.
inline bool is_object(std::string_view body) {
  return detail::well_formed(body) && detail::Cursor(body).peek() == detail::Kind::object;
}

// Reads `body` into `record` over the values it already holds.
template <class T>
void read_into(std::string_view body, T& record) {
  static_assert(is_record_v<T>, "only records are read from JSON");
  if (!detail::well_formed(body)) return;
  detail::Cursor cursor(body);
  if (cursor.peek() != detail::Kind::object) return;
  (void)detail::read_object(cursor, record);
}

// Reads `body` into a fresh record whose fields start at their zero values.
template <class T>
T read(std::string_view body) {
  T record{};
  read_into(body, record);
  return record;
}

}  // namespace platform::json
