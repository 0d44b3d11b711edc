// The API description: an OpenAPI 3.1 document, as JSON text, made from the route table (method,
// pattern, RouteDoc; see platform/web/route_doc.hpp) and from the record descriptions that the JSON
// reader and writer use (platform/json/describe.hpp). Nothing in it is written by hand: a field
// added to a record, or a route added to the table, is in the next document made.
//
// Contract:
// - schema<T>() is the JSON Schema of what json::write writes for a T: a record is an object with
//   every field's name (embedded parts' fields in place), all of them always present and no
//   others; a nested record is a schema of its own, referred to by the record's name; an integer
//   is a 64-bit integer; a platform::Time the writer's RFC 3339 text ("Time"); a platform::List an
//   array or null; a std::vector an array; a text a string.
// - checked_request<R>(valid, check, variants) describes a request body that is read into an R and
//   then checked: it calls `check` on bodies made from `valid` (the whole example; the example
//   without each field in turn; an integer field just inside and just outside 32 bits; a text
//   field blank, and long up to kLongestProbed characters; each variant), so the schema says what
//   passes: a field whose absence fails the check is required (a text then non-empty, an integer
//   non-zero), an integer the check bounds to 32 bits has those bounds, a text it refuses blank
//   or beyond a length has a pattern and a maxLength. Each failing body becomes a request example
//   and its check text a reply example of the same scenario name; `check_texts` is the enum of
//   those texts. A valid example that fails its own check, or a variant that passes, is a fault
//   that document() reports.
// - document(routes or router, options) is the whole document (indented JSON text): a path per
//   pattern (":id" -> "{id}", with a path parameter), an operation per route, the page parameters
//   of the routes that page, and on every operation the replies that the serving layer gives
//   whatever the route (400, 401 and 403 when tokens are set, 404 for a path no route takes, 413,
//   431, 500, 503; text/plain but for the JSON texts of 401 and 403), merged with the route's own
//   by status. It fails, with a text that names the route, on a method OpenAPI has no name for, a
//   method and path described twice, a repeated operation id, a parameter the pattern lacks, two
//   schemas of one name that differ, a JSON example that is not JSON, or a fault of
//   checked_request.
// - Every text (keys, descriptions, examples) is escaped by the JSON writer (platform::json).
//
// Pure functions over their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/json.hpp"
#include "platform/web/route_doc.hpp"
#include "platform/web/web.hpp"

namespace platform::openapi {

// A JSON value being built: object members and array elements keep their order. Texts are escaped
// by the JSON writer when they are added.
class Json {
 public:
  Json() : Json(Kind::scalar, "null") {}
  static Json boolean(bool value) { return Json(Kind::scalar, value ? "true" : "false"); }
  static Json integer(int64_t value) { return Json(Kind::scalar, std::to_string(value)); }
  static Json text(std::string_view value);
  static Json object() { return Json(Kind::object, {}); }
  static Json array() { return Json(Kind::array, {}); }
  // JSON text that this module or the JSON writer made (a Schema's json, an example's value),
  // placed as it is.
  static Json made(std::string json) { return Json(Kind::scalar, std::move(json)); }

  // Sets an object member, replacing one of the same key.
  Json& set(std::string_view key, Json value);
  Json& push(Json value);
  bool empty() const { return members_.empty() && elements_.empty(); }

  // Compact JSON text.
  std::string dump() const;

 private:
  enum class Kind { scalar, object, array };
  Json(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  void dump_into(std::string& out) const;

  Kind kind_;
  std::string text_;  // a scalar's JSON text
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> elements_;
};

// ---- schemas ----

// {"type":"string","const":text}: a reply that is always this text.
web::Schema text_const(std::string_view text);
// {"type":"string","enum":[...]}: one of these texts.
web::Schema text_enum(const std::vector<std::string>& texts);
// A string that begins with `prefix` (a pattern, the prefix's characters taken literally).
web::Schema text_prefix(std::string_view prefix);
// Any string.
web::Schema any_text();
// A JSON object of any members.
web::Schema any_object();
// Exactly one of the schemas.
web::Schema one_of(const std::vector<web::Schema>& schemas);
// The schema, or null.
web::Schema nullable(const web::Schema& schema);
// An integer within [least, most].
web::Schema integer_between(int64_t least, int64_t most);

// ---- examples ----

// An example whose value is json::write(value): a record, a list, a text.
template <class T>
web::Example example(std::string name, std::string summary, const T& value) {
  auto written = json::write(value, json::Layout::compact);
  return {std::move(name), std::move(summary), written ? std::move(written).value() : std::string()};
}

// A JSON body as the server sends it ("application/json; charset=utf-8").
web::Content json_content(web::Schema schema, std::vector<web::Example> examples = {});

// ---- the document ----

struct DocumentOptions {
  std::string title;
  std::string version;
  std::string description;                  // the API's own text; the CORS and token rules are added to it
  std::string server_url;                   // where the API is served, e.g. "http://127.0.0.1:8080"
  std::map<std::string, std::string> tags;  // a description for each tag the routes use
  bool bearer = false;                      // API tokens are set: the bearer scheme, and 401 on every operation
  bool read_tokens = false;                 // read-only tokens are set too: 403 on every method but GET, HEAD, OPTIONS
  web::CorsOptions cors;                    // the CORS filter's options, put into words
  bool cors_installed = true;
  std::size_t body_limit = web::ServerOptions{}.body_limit;
  std::size_t header_limit = web::ServerOptions{}.header_limit;
};

Result<std::string> document(const std::vector<web::DocumentedRoute>& routes, const DocumentOptions& options);
// The same for the routes registered on a router, in registration order.
Result<std::string> document(const web::Router& router, const DocumentOptions& options);

namespace detail {

using Components = std::map<std::string, std::string>;

// A record's schema name: its type's name without namespaces ("Konsumens" for models::Konsumens),
// characters a schema name may not hold (those of template arguments) as "_".
std::string record_name(const std::type_info& type);

inline Json schema_ref(std::string_view name) {
  return std::move(Json::object().set("$ref", Json::text("#/components/schemas/" + std::string(name))));
}

// The "Time" schema, the writer's form, added to `components`; its reference.
Json time_schema(Components& components);
// The reader's form of a time, inline: RFC 3339 with a fraction of any length, or null.
Json time_read_schema();
Json integer_schema();
Json text_schema();
Json with_null(Json schema);  // the schema or null
web::Schema to_schema(const Json& json, Components components);

template <class T>
struct is_std_vector : std::false_type {};
template <class T>
struct is_std_vector<std::vector<T>> : std::true_type {
  using element = T;
};

template <class R>
void add_record(Components& components);

// The schema of what json::write writes for a T.
template <class T>
Json value_schema(Components& components) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return integer_schema();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text_schema();
  } else if constexpr (std::is_same_v<T, Time>) {
    return time_schema(components);
  } else if constexpr (is_list_v<T>) {
    Json schema = Json::object();
    schema.set("type", std::move(Json::array().push(Json::text("array")).push(Json::text("null"))));
    schema.set("items", value_schema<typename is_list<T>::element>(components));
    return schema;
  } else if constexpr (is_std_vector<T>::value) {
    Json schema = Json::object();
    schema.set("type", Json::text("array"));
    schema.set("items", value_schema<typename is_std_vector<T>::element>(components));
    return schema;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return std::move(Json::object().set("type", Json::text("null")));
  } else if constexpr (is_record_v<T>) {
    add_record<T>(components);
    return schema_ref(record_name(typeid(T)));
  } else {
    static_assert(!sizeof(T), "this type has no JSON form");
  }
}

template <class R>
void add_record(Components& components) {
  const std::string name = record_name(typeid(R));
  if (components.contains(name)) return;
  components[name] = {};  // taken, for a record that refers to itself
  Json properties = Json::object();
  Json required = Json::array();
  const R sample{};
  json::detail::for_each_field(sample, [&](std::string_view field, const auto& value) {
    properties.set(field, value_schema<std::remove_cvref_t<decltype(value)>>(components));
    required.push(Json::text(field));
  });
  Json schema = Json::object();
  schema.set("type", Json::text("object"));
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(required));
  schema.set("additionalProperties", Json::boolean(false));
  components[name] = schema.dump();
}

// The fields of a record as the JSON writer walks them, embedded parts' fields in place.
template <class R>
std::size_t field_count() {
  std::size_t count = 0;
  const R sample{};
  json::detail::for_each_field(sample, [&](std::string_view, const auto&) { ++count; });
  return count;
}

// Calls f(name, field) for the field at `index` of `record`.
template <class R, class F>
void with_field(R& record, std::size_t index, F&& f) {
  std::size_t at = 0;
  json::detail::for_each_field(record, [&](std::string_view name, auto& field) {
    if (at++ == index) f(name, field);
  });
}

// The JSON object json::write makes of `record`, without the field at `skip`.
template <class R>
Result<std::string> body_without(const R& record, std::size_t skip) {
  Json body = Json::object();
  Status status;
  std::size_t at = 0;
  json::detail::for_each_field(record, [&](std::string_view name, const auto& field) {
    if (!status || at++ == skip) return;
    auto written = json::write(field, json::Layout::compact);
    if (!written) {
      status = written.failure();
      return;
    }
    body.set(name, Json::made(std::move(written).value()));
  });
  if (!status) return status.failure();
  return body.dump();
}

// What the check makes of one field.
struct FieldFacts {
  std::string name;
  bool required = false;           // leaving it out fails the check
  bool int32 = false;              // the check takes exactly the 32-bit integers (and, when required, not 0)
  bool not_blank = false;          // a text of blanks fails the check too
  std::size_t max_characters = 0;  // a longer text fails the check; 0: no such bound was found
};

// The longest text of plain letters that `passes` still takes, when one of kLongestProbed
// characters fails; 0 otherwise.
inline constexpr std::size_t kLongestProbed = 1 << 16;
template <class Passes>
std::size_t longest_passing(Passes passes) {
  if (passes(kLongestProbed)) return 0;
  std::size_t low = 0;                // passes (or nothing known below)
  std::size_t high = kLongestProbed;  // fails
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (passes(middle) ? low : high) = middle;
  }
  return low;
}

// Collects the request examples and the check texts they get.
struct Findings {
  std::vector<web::Example> bodies;   // request examples
  std::vector<web::Example> replies;  // the check text of each, as a JSON string
  std::vector<std::string> texts;     // the distinct check texts, in the order found
  std::string fault;

  void add(std::string name, std::string summary, std::string body, const std::string& check_text);
};

web::Schema request_schema(const std::string& record, const std::vector<FieldFacts>& facts, const Json& properties,
                           Components components);

template <class T>
Json request_field_schema(const FieldFacts& facts, Components& components) {
  if constexpr (std::is_same_v<T, int64_t>) {
    Json schema = integer_schema();
    if (facts.int32) {
      schema.set("format", Json::text("int32"));
      schema.set("minimum", Json::integer(std::numeric_limits<int32_t>::min()));
      schema.set("maximum", Json::integer(std::numeric_limits<int32_t>::max()));
    }
    if (facts.required) schema.set("not", std::move(Json::object().set("const", Json::integer(0))));
    return facts.required ? schema : with_null(std::move(schema));
  } else if constexpr (std::is_same_v<T, std::string>) {
    Json schema = text_schema();
    if (facts.required) schema.set("minLength", Json::integer(1));
    if (facts.not_blank) schema.set("pattern", Json::text("\\S"));
    if (facts.max_characters > 0) schema.set("maxLength", Json::integer(static_cast<int64_t>(facts.max_characters)));
    return facts.required ? schema : with_null(std::move(schema));
  } else if constexpr (std::is_same_v<T, Time>) {
    return time_read_schema();
  } else {
    Json schema = value_schema<T>(components);
    return facts.required ? schema : with_null(std::move(schema));
  }
}

}  // namespace detail

// The reply form of a T (see the contract above), with the record schemas it refers to.
template <class T>
web::Schema schema() {
  detail::Components components;
  Json json = detail::value_schema<T>(components);
  return detail::to_schema(json, std::move(components));
}

// A request body the check refuses: a scenario name, what it shows, the body as a record.
template <class R>
struct Variant {
  std::string name;
  std::string summary;
  R body;
};

using Check = std::function<std::string(std::string_view body)>;

struct CheckedRequest {
  web::Content request;                // the body's schema and examples ("valid" and each refusal)
  web::Schema check_texts;             // the texts the check answers
  std::vector<web::Example> refusals;  // per scenario, the check text as the JSON reply
};

template <class R>
CheckedRequest checked_request(const R& valid, const Check& check, const std::vector<Variant<R>>& variants = {}) {
  detail::Components components;
  detail::Findings findings;
  const auto check_of = [&](const R& record) {
    auto written = json::write(record, json::Layout::compact);
    return written ? check(*written) : std::string("the example cannot be written");
  };
  if (const std::string text = check_of(valid); !text.empty()) {
    findings.fault = "the valid example fails its own check: " + text;
  }
  const std::size_t count = detail::field_count<R>();
  std::vector<detail::FieldFacts> facts(count);
  Json properties = Json::object();
  for (std::size_t index = 0; index < count; ++index) {
    detail::FieldFacts& field = facts[index];
    detail::with_field(valid, index, [&](std::string_view name, const auto&) { field.name = name; });
    auto without = detail::body_without(valid, index);
    if (!without) {
      findings.fault = without.error();
      continue;
    }
    if (const std::string text = check(*without); !text.empty()) {
      field.required = true;
      findings.add("missing_" + field.name, "without " + field.name, *without, text);
    }
    R probe = valid;
    detail::with_field(probe, index, [&](std::string_view, auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<T, std::string>) {
        value = " ";
        field.not_blank = field.required && !check_of(probe).empty();
        field.max_characters = detail::longest_passing([&](std::size_t length) {
          value = std::string(length, 'x');
          return check_of(probe).empty();
        });
        if (field.max_characters > 0) {
          value = std::string(field.max_characters + 1, 'x');
          if (auto body = json::write(probe, json::Layout::compact)) {
            findings.add(field.name + "_too_long",
                         field.name + " of " + std::to_string(field.max_characters + 1) + " characters",
                         std::move(body).value(), check_of(probe));
          }
        }
      }
      if constexpr (std::is_same_v<T, int64_t>) {
        const auto check_with = [&](int64_t number) {
          value = number;
          return check_of(probe);
        };
        constexpr int64_t most = std::numeric_limits<int32_t>::max();
        constexpr int64_t least = std::numeric_limits<int32_t>::min();
        const std::string beyond = check_with(most + 1);
        field.int32 =
            check_with(most).empty() && check_with(least).empty() && !beyond.empty() && !check_with(least - 1).empty();
        if (field.int32) {
          value = most + 1;
          if (auto body = json::write(probe, json::Layout::compact)) {
            findings.add(field.name + "_beyond_32_bits", field.name + " one past the largest 32-bit integer",
                         std::move(body).value(), beyond);
          }
        }
      }
    });
    detail::with_field(probe, index, [&](std::string_view name, const auto& value) {
      properties.set(name, detail::request_field_schema<std::remove_cvref_t<decltype(value)>>(field, components));
    });
  }
  for (const Variant<R>& variant : variants) {
    auto body = json::write(variant.body, json::Layout::compact);
    const std::string text = body ? check(*body) : std::string();
    if (text.empty()) {
      findings.fault = "the variant " + variant.name + " passes the check";
      continue;
    }
    findings.add(variant.name, variant.summary, std::move(body).value(), text);
  }
  CheckedRequest checked;
  checked.request.content_type = "application/json";
  checked.request.schema =
      detail::request_schema(detail::record_name(typeid(R)), facts, properties, std::move(components));
  checked.request.schema.fault = findings.fault;
  checked.request.examples.push_back(example("valid", "a body that passes the check", valid));
  for (auto& body : findings.bodies) checked.request.examples.push_back(std::move(body));
  checked.check_texts = text_enum(findings.texts);
  checked.refusals = std::move(findings.replies);
  return checked;
}

}  // namespace platform::openapi
