/*
 * Walks a JSON schema recursively over a value and stops at the first problem, which comes back as
 * text starting with the path of the offending value. Checker::check goes through the keywords of
 * one schema, apply judges a single keyword and calls check again for subschemas. An empty string
 * means success throughout, so results can be handed up unchanged. References are looked up with
 * at_pointer in the document the Checker was built with. Including boost/json/src.hpp compiles
 * Boost.JSON's implementation here, so no other source file linked with this one may include it.
 */
#include "support/json_schema.hpp"

#include <boost/json/src.hpp>
#include <cmath>
#include <regex>
#include <set>

namespace testing_support {
namespace bj = boost::json;
namespace {

std::string text_of(const bj::value& value) { return bj::serialize(value); }

std::string type_of(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    // A double without a fraction counts as an integer: 5.0 equals its floor and gives "integer",
    // 5.5 has floor 5 and gives "number".
    case bj::kind::double_: return std::floor(value.get_double()) == value.get_double() ? "integer" : "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "?";
}

// Every integer is also a number, but not the reverse: 5 passes "number", 5.5 fails "integer".
bool has_type(const bj::value& value, std::string_view type) {
  const std::string actual = type_of(value);
  return actual == type || (type == "number" && actual == "integer");
}

// The value must be a number: whatever is not of an integer kind is read as a double.
double number_of(const bj::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return value.get_double();
}

// Characters of UTF-8 text: bytes that do not continue a sequence.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the top bits 10, which the mask 0xC0 leaves as 0x80. The two bytes
    // C3 A9 thus count once: C3 gives C0, A9 gives 80.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool numbers_equal(const bj::value& a, const bj::value& b) {
  const bool a_number = a.is_number();
  const bool b_number = b.is_number();
  return a_number && b_number && number_of(a) == number_of(b);
}

// Boost.JSON's own == tells the integer 1 from the double 1.0, so numbers are first compared as
// doubles.
bool equal(const bj::value& a, const bj::value& b) { return numbers_equal(a, b) || a == b; }

const std::set<std::string, std::less<>> kAnnotations = {"description", "examples", "format", "title"};

// Keeps only a reference to the document, which must outlive the checker.
class Checker {
 public:
  explicit Checker(const bj::value& document) : document_(document) {}

  std::string check(const bj::value& schema, const bj::value& value, const std::string& where, int depth = 0) {
    // Each nested check adds one to the depth, so a schema that refers to itself without end is
    // reported instead of exhausting the stack.
    if (depth > 64) return where + ": schema references nest too deep";
    // The schema true admits every value and false none; the latter is what makes
    // "additionalProperties": false work.
    if (schema.is_bool()) return schema.get_bool() ? "" : where + ": no value is allowed here";
    if (!schema.is_object()) return where + ": the schema is not an object";
    const bj::object& rules = schema.get_object();
    for (const auto& [key, rule] : rules) {
      std::string problem = apply(key, rule, rules, value, where, depth);
      if (!problem.empty()) return problem;
    }
    return {};
  }

 private:
  std::string apply(std::string_view key, const bj::value& rule, const bj::object& rules, const bj::value& value,
                    const std::string& where, int depth) {
    if (kAnnotations.contains(key)) return {};
    if (key == "$ref") {
      const std::string_view ref = rule.get_string();
      if (!ref.starts_with("#")) return where + ": a reference outside the document: " + std::string(ref);
      // Dropping the "#" leaves a JSON pointer: "#/components/schemas/X" becomes
      // "/components/schemas/X", and "#" alone becomes the empty pointer, the whole document.
      const bj::value* target = at_pointer(document_, ref.substr(1));
      if (target == nullptr) return where + ": the reference " + std::string(ref) + " leads nowhere";
      // The path stays the same, since a reference moves within the schema and not within the
      // value.
      return check(*target, value, where, depth + 1);
    }
    if (key == "type") {
      if (rule.is_string()) {
        if (!has_type(value, rule.get_string()))
          return where + ": " + text_of(value) + " is not of type " + text_of(rule);
        return {};
      }
      for (const bj::value& type : rule.get_array()) {
        if (has_type(value, type.get_string())) return {};
      }
      return where + ": " + text_of(value) + " is not of type " + text_of(rule);
    }
    if (key == "const") return equal(rule, value) ? "" : where + ": " + text_of(value) + " is not " + text_of(rule);
    if (key == "enum") {
      for (const bj::value& allowed : rule.get_array()) {
        if (equal(allowed, value)) return {};
      }
      return where + ": " + text_of(value) + " is none of " + text_of(rule);
    }
    if (key == "pattern") {
      // Keywords for one kind of value accept all other kinds; rejecting those is left to "type".
      // The same holds for the length, range, object and array keywords below.
      if (!value.is_string()) return {};
      const std::regex pattern(std::string(rule.get_string()), std::regex::ECMAScript);
      if (std::regex_search(std::string(value.get_string()), pattern)) return {};
      return where + ": " + text_of(value) + " does not match " + text_of(rule);
    }
    if (key == "minLength" || key == "maxLength") {
      if (!value.is_string()) return {};
      const std::size_t length = characters(value.get_string());
      const std::size_t bound = rule.to_number<std::size_t>();
      // Both bounds are inclusive. With minLength 3, "ab" has length 2, 2 >= 3 fails, and the
      // message says "shorter".
      if (key == "minLength" ? length >= bound : length <= bound) return {};
      return where + ": " + text_of(value) + " is " + (key == "minLength" ? "shorter" : "longer") + " than " +
             text_of(rule);
    }
    if (key == "minimum" || key == "maximum") {
      if (!value.is_number()) return {};
      // Compared exactly where both are integers: a double loses the last digits of int64 bounds.
      const bool above = value.is_int64() && rule.is_int64() ? value.get_int64() > rule.get_int64()
                                                             : number_of(value) > number_of(rule);
      const bool below = value.is_int64() && rule.is_int64() ? value.get_int64() < rule.get_int64()
                                                             : number_of(value) < number_of(rule);
      // A value equal to the bound is neither above nor below it, so it passes.
      if ((key == "minimum" && below) || (key == "maximum" && above)) {
        return where + ": " + text_of(value) + " is beyond the " + std::string(key) + " " + text_of(rule);
      }
      return {};
    }
    if (key == "not") {
      // Turns the inner result round: an empty string from check means the value matched, which is
      // the violation here.
      return check(rule, value, where, depth + 1).empty() ? where + ": " + text_of(value) + " matches " + text_of(rule)
                                                          : "";
    }
    if (key == "anyOf" || key == "oneOf" || key == "allOf") {
      int matched = 0;
      std::string last;
      // All alternatives are tried even after a match, because oneOf needs the full count. Only
      // allOf leaves early, at its first problem.
      for (const bj::value& alternative : rule.get_array()) {
        std::string problem = check(alternative, value, where, depth + 1);
        if (problem.empty()) {
          ++matched;
        } else {
          if (key == "allOf") return problem;
          last = problem;
        }
      }
      if (key == "allOf") return {};
      // The problem of the last alternative tried goes into the message as a hint; an empty list
      // also ends here, with no hint.
      if (matched == 0)
        return where + ": " + text_of(value) + " matches none of " + std::string(key) + " (" + last + ")";
      if (key == "oneOf" && matched > 1) return where + ": " + text_of(value) + " matches more than one of oneOf";
      return {};
    }
    if (key == "properties") {
      if (!value.is_object()) return {};
      for (const auto& [name, property] : rule.get_object()) {
        // Absent members are passed over; only "required" reports them.
        if (const bj::value* field = value.get_object().if_contains(name)) {
          std::string problem = check(property, *field, where + "/" + std::string(name), depth + 1);
          if (!problem.empty()) return problem;
        }
      }
      return {};
    }
    if (key == "required") {
      if (!value.is_object()) return {};
      for (const bj::value& name : rule.get_array()) {
        if (!value.get_object().contains(name.get_string())) {
          return where + ": the member " + text_of(name) + " is missing";
        }
      }
      return {};
    }
    if (key == "additionalProperties") {
      if (!value.is_object()) return {};
      // The one keyword that depends on a sibling, which is why apply receives the whole schema
      // object. With "properties" naming only a, and the value {"a":1,"b":2}, a is skipped and b
      // is checked against the rule at path "/b".
      const bj::object* properties = rules.contains("properties") ? &rules.at("properties").get_object() : nullptr;
      for (const auto& [name, field] : value.get_object()) {
        if (properties != nullptr && properties->contains(name)) continue;
        std::string problem = check(rule, field, where + "/" + std::string(name), depth + 1);
        if (!problem.empty())
          return where + ": the member \"" + std::string(name) + "\" is not allowed (" + problem + ")";
      }
      return {};
    }
    if (key == "items") {
      if (!value.is_array()) return {};
      const bj::array& elements = value.get_array();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string problem = check(rule, elements[i], where + "/" + std::to_string(i), depth + 1);
        if (!problem.empty()) return problem;
      }
      return {};
    }
    // A new keyword needs its branch above this line; until then any schema using it fails here,
    // whatever the value.
    return where + ": the checker does not know the keyword " + std::string(key);
  }

  const bj::value& document_;
};

}  // namespace

// The path starts empty, so a problem with the value itself begins with ": ", one in its first
// element with "/0: ".
std::string schema_violation(const bj::value& document, const bj::value& schema, const bj::value& value) {
  return Checker(document).check(schema, value, "");
}

// The result points into the document and is valid only while that lives unchanged.
const bj::value* at_pointer(const bj::value& document, std::string_view pointer) {
  boost::system::error_code error;
  const bj::value* found = document.find_pointer(pointer, error);
  return error ? nullptr : found;
}

// The text "null" also yields the null value, so only `ok` tells it from a parse error.
bj::value parse_json(std::string_view text, bool* ok) {
  boost::system::error_code error;
  bj::value value = bj::parse(text, error);
  if (ok != nullptr) *ok = !error;
  return error ? bj::value() : value;
}

}  // namespace testing_support
