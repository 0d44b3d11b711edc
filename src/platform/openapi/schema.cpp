// The JSON value builder and the schemas of texts, integers, times and checked request bodies.
#include <algorithm>
#include <boost/core/demangle.hpp>

#include "platform/openapi/openapi.hpp"

namespace platform::openapi {

// The value is escaped and quoted here, once, so the scalar's stored text is already finished JSON
// and later dumps copy it unchanged.
Json Json::text(std::string_view value) {
  std::string out;
  json::detail::append_string(out, value);
  return Json(Kind::scalar, std::move(out));
}

// Keys stay unique and in order of first insertion: setting "type" a second time replaces its
// value in its old place. The search is linear in the number of members.
Json& Json::set(std::string_view key, Json value) {
  for (auto& [name, member] : members_) {
    if (name == key) {
      member = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::string(key), std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  elements_.push_back(std::move(value));
  return *this;
}

std::string Json::dump() const {
  std::string out;
  dump_into(out);
  return out;
}

// Recursion appends to the one buffer of the outermost call, so nested values build no strings of
// their own. Members come out in the order they were set, which keeps the output the same for the
// same calls.
void Json::dump_into(std::string& out) const {
  switch (kind_) {
    // Nothing is escaped at this point, so a scalar must hold valid JSON text already.
    case Kind::scalar: out += text_; return;
    case Kind::array:
      out += '[';
      for (std::size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) out += ',';
        elements_[i].dump_into(out);
      }
      out += ']';
      return;
    case Kind::object:
      out += '{';
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ',';
        json::detail::append_string(out, members_[i].first);
        out += ':';
        members_[i].second.dump_into(out);
      }
      out += '}';
      return;
  }
}

namespace {

// set() returns a reference to the temporary object; the move lets the result take over its
// contents, where a plain return would copy them.
Json of_type(std::string_view type) { return std::move(Json::object().set("type", Json::text(type))); }

web::Schema plain(const Json& json) { return detail::to_schema(json, {}); }

// The characters a regular expression gives a meaning to, taken literally.
std::string literal_pattern(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    // A backslash goes before each special character, so the prefix "a.b" becomes "a\.b" and its
    // dot matches only a dot.
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

constexpr std::string_view kDatePart = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";
constexpr std::string_view kOffsetPart = "(Z|[+-][0-9]{2}:[0-9]{2})$";

}  // namespace

namespace detail {

// A plain type loses its namespaces: "app::Order" gives "Order". A template instance keeps its
// whole demangled name, because the last "::" may lie inside its arguments; other characters
// become underscores, so "app::Page<int>" gives "app__Page_int_".
std::string record_name(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  if (name.find('<') == std::string::npos) {
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
  }
  for (char& c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) c = '_';
  }
  return name;
}

// The full schema is stored under "Time" on the first call for a given set of components; later
// calls find it there and return only the reference.
Json time_schema(Components& components) {
  if (!components.contains("Time")) {
    Json schema = of_type("string");
    schema.set("format", Json::text("date-time"));
    // Trailing zeros of the fraction are dropped, and a zero fraction is left out.
    schema.set("pattern",
               Json::text("^" + std::string(kDatePart) + "(\\.[0-9]{0,8}[1-9])?" + std::string(kOffsetPart)));
    schema.set("description",
               Json::text("RFC 3339: the date, T, the time of day to the second, a fraction of the second of up to "
                          "nine digits without trailing zeros (none when it is zero), then Z for UTC or the offset "
                          "as +hh:mm or -hh:mm. 0001-01-01T00:00:00Z is the zero time: no time set."));
    schema.set(
        "examples",
        std::move(
            Json::array().push(Json::text("2026-03-01T08:15:30.5+07:00")).push(Json::text("0001-01-01T00:00:00Z"))));
    components["Time"] = schema.dump();
  }
  return schema_ref("Time");
}

// Looser than the schema of written times: ".50" passes here, while the other pattern refuses the
// trailing zero. The schema is returned inline and registers no component.
Json time_read_schema() {
  Json time = of_type("string");
  time.set("pattern", Json::text("^" + std::string(kDatePart) + "(\\.[0-9]+)?" + std::string(kOffsetPart)));
  Json schema = with_null(std::move(time));
  // Set on the outer anyOf object, so that the text covers the null alternative as well as the
  // string.
  schema.set("description", Json::text("RFC 3339 with a fraction of any length, or null. Any other value ends the "
                                       "reading of the body at this key: the keys after it are not read."));
  return schema;
}

Json integer_schema() {
  Json schema = of_type("integer");
  schema.set("format", Json::text("int64"));
  return schema;
}

Json text_schema() { return of_type("string"); }

// With anyOf, null still passes when the given schema already accepts it; oneOf would refuse a
// value that matches both alternatives.
Json with_null(Json schema) {
  return std::move(Json::object().set("anyOf", std::move(Json::array().push(std::move(schema)).push(of_type("null")))));
}

web::Schema to_schema(const Json& json, Components components) { return {json.dump(), std::move(components), {}}; }

void Findings::add(std::string name, std::string summary, std::string body, const std::string& check_text) {
  // The name and summary are copied here because the next statement moves them away; swapping the
  // two would leave this entry with moved-from strings.
  bodies.push_back({name, summary, std::move(body)});
  replies.push_back({std::move(name), std::move(summary), Json::text(check_text).dump()});
  // Texts are kept once each, in order of first appearance, and unencoded, unlike the JSON string
  // in the reply. Two findings with the same text give two bodies and two replies but one text.
  if (std::find(texts.begin(), texts.end(), check_text) == texts.end()) texts.push_back(check_text);
}

web::Schema request_schema(const std::string& record, const std::vector<FieldFacts>& facts, const Json& properties,
                           Components components) {
  Json required = Json::array();
  for (const FieldFacts& field : facts) {
    if (field.required) required.push(Json::text(field.name));
  }
  Json schema = of_type("object");
  schema.set("description",
             Json::text("The body as the check takes it. A key fills the field of its name, else the field whose name "
                        "it equals without regard to case; other keys are skipped; null or a value of another kind "
                        "leaves the field empty (0, \"\"), and an empty field that the check requires fails it."));
  schema.set("properties", properties);
  schema.set("required", std::move(required));
  const std::string name = record + "Request";
  // For the record "Order" the schema is stored as "OrderRequest", replacing an entry of that
  // name, and the caller gets just a reference to it. This must come before the components are
  // moved into the result.
  components[name] = schema.dump();
  return to_schema(schema_ref(name), std::move(components));
}

}  // namespace detail

web::Schema text_const(std::string_view text) {
  Json schema = of_type("string");
  schema.set("const", Json::text(text));
  return plain(schema);
}

web::Schema text_enum(const std::vector<std::string>& texts) {
  Json values = Json::array();
  for (const std::string& text : texts) values.push(Json::text(text));
  Json schema = of_type("string");
  schema.set("enum", std::move(values));
  return plain(schema);
}

// The pattern is anchored only at the start, so whatever follows the prefix is accepted.
web::Schema text_prefix(std::string_view prefix) {
  Json schema = of_type("string");
  schema.set("pattern", Json::text("^" + literal_pattern(prefix)));
  return plain(schema);
}

web::Schema any_text() { return plain(of_type("string")); }

web::Schema any_object() { return plain(of_type("object")); }

// A value must match exactly one alternative, so the schemas passed in should not overlap:
// any_text() beside a text_const() would refuse that constant.
web::Schema one_of(const std::vector<web::Schema>& schemas) {
  Json alternatives = Json::array();
  detail::Components components;
  std::string fault;
  for (const web::Schema& schema : schemas) {
    // The schema's JSON is finished text and is embedded as it is; Json::text would turn it into a
    // quoted string.
    alternatives.push(Json::made(schema.json));
    // Insertion keeps the entry already present, so for a component name shared by several schemas
    // the first definition stays.
    components.insert(schema.components.begin(), schema.components.end());
    // Only the first non-empty fault is carried on to the joined schema.
    if (fault.empty()) fault = schema.fault;
  }
  web::Schema joined = detail::to_schema(Json::object().set("oneOf", std::move(alternatives)), std::move(components));
  joined.fault = fault;
  return joined;
}

web::Schema nullable(const web::Schema& schema) {
  web::Schema joined = detail::to_schema(detail::with_null(Json::made(schema.json)), schema.components);
  // to_schema knows nothing of the source schema's fault, so it is copied over by hand.
  joined.fault = schema.fault;
  return joined;
}

// Both bounds are inclusive: 1 and 5 accept 1 and 5 themselves.
web::Schema integer_between(int64_t least, int64_t most) {
  Json schema = detail::integer_schema();
  schema.set("minimum", Json::integer(least));
  schema.set("maximum", Json::integer(most));
  return plain(schema);
}

}  // namespace platform::openapi
