// The document: paths and operations from the route table, the serving layer's replies on every
// operation, the token and CORS rules in words, and the schemas the routes refer to.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/core/ascii.hpp"
#include "platform/openapi/openapi.hpp"

namespace platform::openapi {
namespace {

namespace ascii = platform::ascii;

// The charset parameter stays in the contents' type strings and shows up in the responses'
// "Content-Type:" sentence; media_type() strips it where a content map needs its key.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The separator goes in only once something has been written, so empty parts at the front leave
// none: {"", "a"} gives "a", while {"a", "", "b"} with "," gives "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view between) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += between;
    joined += part;
  }
  return joined;
}

// The media type without its parameters: the key of a content map.
std::string media_type(std::string_view content_type) {
  // Without a ';' find() yields npos and substr() keeps the whole string. "text/plain;
  // charset=utf-8" becomes "text/plain".
  return std::string(ascii::trim_end(content_type.substr(0, content_type.find(';')), ascii::kBlanks));
}

// Takes a full content type or one already stripped, as content_map() passes it. The comparison is
// case-sensitive.
bool is_json(std::string_view content_type) { return media_type(content_type) == "application/json"; }

// A reply with one fixed body: the schema admits exactly that text and the example shows it, so
// the two cannot drift apart. The body must include its line feed where the server sends one. The
// name becomes the example's key in examples_of().
web::Content text_content(std::string_view body, std::string summary, std::string name = "refused") {
  return {std::string(kTextType), text_const(body), {{std::move(name), std::move(summary), std::string(body)}}};
}

// The body here is a JSON string, so the example must be JSON text as well: Unauthorized is stored
// with its quotes, as dump() writes it. Left bare, it would fail the well_formed() check in
// content_map().
web::Content json_text_content(std::string_view text, std::string name, std::string summary) {
  return json_content(text_const(text), {{std::move(name), std::move(summary), Json::text(text).dump()}});
}

// What the serving layer and the router answer on any route, whatever its handler does.
std::vector<web::Reply> serving_layer_replies(const DocumentOptions& options, std::string_view method) {
  // add() appends these after the route's own replies. Where a route already describes one of
  // these statuses, responses_of() merges the two into one response, with this description last.
  std::vector<web::Reply> replies;
  replies.push_back({400,
                     "The serving layer refused the request's framing: a malformed request line or header, no Host "
                     "or more than one, more than one Content-Length, a Transfer-Encoding other than one final "
                     "chunked, more than one Authorization, or a folded header line. The connection is closed.",
                     {text_content("Bad Request\n", "two Host header fields")},
                     {}});
  // 401 and 403 depend on the token check, so they are documented only when it is on; the 403
  // further needs read-only tokens to exist and a method that writes.
  if (options.bearer) {
    replies.push_back({401,
                       "The request carries no \"Authorization: Bearer <token>\" with one of the API's tokens. "
                       "Decided on the request's head: its body is not read.",
                       {json_text_content("Unauthorized", "missing_token", "no Authorization header")},
                       {{"WWW-Authenticate", "The scheme to use.", text_const("Bearer")}}});
    // Compared in upper case: add() passes the route's method as it was registered, not its
    // lower-cased copy.
    const bool reads_only = method == "GET" || method == "HEAD" || method == "OPTIONS";
    if (options.read_tokens && !reads_only) {
      replies.push_back(
          {403,
           "The token is a read-only one, which may use GET, HEAD and OPTIONS only.",
           {json_text_content("Forbidden", "read_token", "a read-only token")},
           {{"WWW-Authenticate", "The scope the token lacks.", text_const("Bearer error=\"insufficient_scope\"")}}});
    }
  }
  // The example has its own name, not the default "refused", so it stays apart from others when a
  // route's own text/plain 404 is merged into the same content map.
  replies.push_back({404,
                     "No route takes the request's method and path, for instance a path with another number of "
                     "segments: the request was not routed.",
                     {text_content("404 page not found\n", "a path no route takes", "not_routed")},
                     {}});
  replies.push_back({413,
                     fmt::format("The body is longer than {} bytes; it is not read.", options.body_limit),
                     {text_content("Request Entity Too Large\n", "a body over the limit")},
                     {}});
  replies.push_back({431,
                     fmt::format("The header block is longer than {} bytes.", options.header_limit),
                     {text_content("Request Header Fields Too Large\n", "a header block over the limit")},
                     {}});
  // Two kinds of body share this status, the fixed text and the writer's error text, so the schema
  // is any text and not a constant.
  replies.push_back(
      {500,
       "The handler failed (\"Internal Server Error\" and a line feed), or the reply holds a value "
       "that the JSON writer cannot encode, such as a time whose year lies outside 0 to 9999 (the "
       "writer's error text and a line feed).",
       {{std::string(kTextType), any_text(), {{"handler_failed", "a failed handler", "Internal Server Error\n"}}}},
       {}});
  replies.push_back({503,
                     "The server is at its cap of connections, in all or from the client's address, and no idle "
                     "connection could make room. The connection is closed.",
                     {text_content("Service Unavailable\n", "at the connection cap")},
                     {{"Retry-After", "Sent at the cap of connections from one client address.", text_const("1")}}});
  return replies;
}

// Puts the filter's settings into prose. The header list holds just those fields the options
// switch on, in a fixed order, so the text changes with the configuration.
std::string cors_text(const web::CorsOptions& cors) {
  std::vector<std::string> headers;
  headers.push_back(cors.allow_all_origins ? "Access-Control-Allow-Origin: *"
                                           : "Access-Control-Allow-Origin with the request's own Origin (empty when "
                                             "it sent none, never *)");
  if (cors.allow_credentials) headers.push_back("Access-Control-Allow-Credentials: true");
  if (!cors.allow_methods.empty()) headers.push_back("Access-Control-Allow-Methods: " + join(cors.allow_methods, ","));
  if (!cors.allow_headers.empty()) headers.push_back("Access-Control-Allow-Headers: " + join(cors.allow_headers, ","));
  if (!cors.expose_headers.empty())
    headers.push_back("Access-Control-Expose-Headers: " + join(cors.expose_headers, ","));
  // A max age of zero or less leaves the field out of the list.
  if (cors.max_age.count() > 0) headers.push_back(fmt::format("Access-Control-Max-Age: {}", cors.max_age.count()));
  std::string text = fmt::format(
      "CORS. Every request passes the CORS filter before routing and before the token check. A request whose Origin "
      "matches one of the allowed origins ({}; * stands for any run of characters, ? for one) gets these header "
      "fields on whatever reply follows: {}. An OPTIONS request that carries Access-Control-Request-Method or "
      "Access-Control-Request-Headers is a preflight, on any path: it is answered at once with status 200 and an "
      "empty body, with Access-Control-Allow-Methods only when the requested method is one of those allowed (letter "
      "case included), and Access-Control-Allow-Headers listing the requested headers that are allowed (compared "
      "without regard to case, kept as the client wrote them).",
      join(cors.allow_origins, ", "), join(headers, "; "));
  // Header names are compared without regard to case, so "content-type" in the options counts. An
  // empty list finds nothing, and the sentence below is added.
  const bool content_type_allowed =
      std::any_of(cors.allow_headers.begin(), cors.allow_headers.end(),
                  [](const std::string& name) { return ascii::equal_ignoring_case(name, "Content-Type"); });
  if (!content_type_allowed) text += " Content-Type is not an allowed header.";
  return text;
}

// Used twice by finish(), in the document's description and in the bearer scheme's, so the wording
// has to read well in both places.
std::string token_text(const DocumentOptions& options) {
  std::string text =
      "Tokens. Every request but a CORS preflight must carry \"Authorization: Bearer <token>\" with one of the API's "
      "tokens; otherwise it gets 401 \"Unauthorized\" as a JSON text, decided on the request's head.";
  if (options.read_tokens) {
    text += " A read-only token may use GET, HEAD and OPTIONS only; any other method gets 403 \"Forbidden\".";
  }
  return text;
}

// A value of an example: JSON text as it is, a text/plain body as a JSON string.
Json example_value(const web::Example& example, bool json) {
  // Json::made takes the text as it stands, so the JSON branch relies on callers having checked
  // it: parameter_json() and content_map() run well_formed() on the values first. The other branch
  // quotes and escapes, so a body ending in a line feed becomes a valid JSON string.
  return json ? Json::made(example.value) : Json::text(example.value);
}

// Builds the map form of OpenAPI's "examples", keyed by example name; names should therefore
// differ within one parameter or one media type of a response. An empty summary is left out.
Json examples_of(const std::vector<web::Example>& examples, bool json) {
  Json object = Json::object();
  for (const web::Example& example : examples) {
    Json entry = Json::object();
    if (!example.summary.empty()) entry.set("summary", Json::text(example.summary));
    entry.set("value", example_value(example, json));
    object.set(example.name, std::move(entry));
  }
  return object;
}

// Gathers routes one at a time through add() and writes the whole document in finish(). Paths,
// tags, operation ids and component schemas pile up across routes, so finish() belongs after the
// last add(). A failed add() may already have recorded a tag, an operation id or a schema, so the
// object should be dropped after a failure, as document() does.
class Assembler {
 public:
  explicit Assembler(const DocumentOptions& options) : options_(options) {}

  // Checks and describes one route, building the operation completely before it is put under its
  // path. The helpers it calls also collect the schemas that the operation refers to.
  Status add(const web::DocumentedRoute& route) {
    // OpenAPI's path item keys are lower case; error messages keep the route's own spelling.
    const std::string method = ascii::lower(route.method);
    static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    if (!kMethods.contains(method)) return fail(route, "OpenAPI has no name for the method");
    // Must be set before any helper runs: the one-argument fail() used by take(), parameter_json()
    // and content_map() has no route at hand and names it from here.
    where_ = route.method + " " + route.pattern + ": ";

    std::vector<std::string> segments;
    const std::string path = path_of(route.pattern, segments);
    Json parameters = Json::array();
    // Names found in the pattern, kept for the opposite check below: that a described parameter
    // really occurs in it.
    std::set<std::string> in_pattern;
    for (const std::string& segment : segments) {
      if (!segment.starts_with(':')) continue;
      const std::string name = segment.substr(1);
      in_pattern.insert(name);
      // Descriptions are matched by name, not position, and the output follows the pattern's
      // order. A segment nobody described still gets an entry, since OpenAPI wants a parameter for
      // each name in the path template.
      const auto described = std::find_if(route.doc.path_parameters.begin(), route.doc.path_parameters.end(),
                                          [&](const web::Parameter& parameter) { return parameter.name == name; });
      web::Parameter parameter = described != route.doc.path_parameters.end()
                                     ? *described
                                     : web::Parameter{name, "A path segment.", any_text(), {}};
      // OpenAPI demands that path parameters be required, hence the fixed true.
      auto json = parameter_json(parameter, "path", true);
      if (!json) return json.failure();
      parameters.push(std::move(json).value());
    }
    for (const web::Parameter& parameter : route.doc.path_parameters) {
      // Catches a description left behind by a renamed segment: describing "nama" for the pattern
      // "/konsumen/:id" fails here.
      if (!in_pattern.contains(parameter.name)) return fail(route, "the pattern has no parameter " + parameter.name);
    }
    if (route.doc.paging) {
      if (Status paged = add_page_parameters(*route.doc.paging, parameters); !paged) return paged;
    }

    Json operation = Json::object();
    if (!route.doc.tag.empty()) {
      operation.set("tags", std::move(Json::array().push(Json::text(route.doc.tag))));
      // A linear search keeps the tags in the order routes first used them, which is the order
      // finish() lists them in.
      if (std::find(tags_.begin(), tags_.end(), route.doc.tag) == tags_.end()) tags_.push_back(route.doc.tag);
    }
    if (route.doc.operation_id.empty()) return fail(route, "the route has no operation id");
    // Operation ids must be unique across the document; insert() reports a repeat by returning
    // false in second.
    if (!operation_ids_.insert(route.doc.operation_id).second) {
      return fail(route, "the operation id " + route.doc.operation_id + " is taken");
    }
    operation.set("operationId", Json::text(route.doc.operation_id));
    operation.set("summary", Json::text(route.doc.summary));
    if (!route.doc.description.empty()) operation.set("description", Json::text(route.doc.description));
    if (!parameters.empty()) operation.set("parameters", std::move(parameters));
    if (route.doc.request) {
      // A request body is a content map with one entry, so it goes through the same schema and
      // example checks as replies do.
      auto content = content_map({*route.doc.request});
      if (!content) return content.failure();
      Json body = Json::object();
      body.set("required", Json::boolean(true));
      body.set("content", std::move(content).value());
      operation.set("requestBody", std::move(body));
    }
    // Copied because the paging and serving-layer replies are appended. The order matters:
    // responses_of() joins the descriptions of one status in this order, the route's own words
    // first.
    std::vector<web::Reply> replies = route.doc.replies;
    if (route.doc.paging) {
      replies.push_back(paged_reply(*route.doc.paging));
      replies.push_back(bad_page_reply(*route.doc.paging));
    }
    // The returned vector lives until the loop ends, so its replies can be moved out.
    for (web::Reply& reply : serving_layer_replies(options_, route.method)) replies.push_back(std::move(reply));
    auto responses = responses_of(replies);
    if (!responses) return responses.failure();
    operation.set("responses", std::move(responses).value());

    // The reference points into paths_ and holds only until another path is added, so it is used
    // at once. Methods on the same path share one item.
    Json& item = path_item(path);
    // The key is method and converted path, such as "get /konsumen/{id}"; without this check a
    // second description would be set on the same key.
    if (!operations_.insert(method + " " + path).second) return fail(route, "the method and path are described twice");
    item.set(method, std::move(operation));
    return {};
  }

  // Reads the gathered state without changing it, copying the path items into the document. It
  // repeats none of add()'s checks, since what it writes was checked there.
  Result<std::string> finish() const {
    Json info = Json::object();
    info.set("title", Json::text(options_.title));
    info.set("version", Json::text(options_.version));
    std::vector<std::string> description;
    if (!options_.description.empty()) description.push_back(options_.description);
    if (options_.cors_installed) description.push_back(cors_text(options_.cors));
    if (options_.bearer) description.push_back(token_text(options_));
    // The parts are separated by blank lines, so they read as paragraphs; with no parts the
    // description is an empty string.
    info.set("description", Json::text(join(description, "\n\n")));

    Json document = Json::object();
    document.set("openapi", Json::text("3.1.0"));
    document.set("info", std::move(info));
    if (!options_.server_url.empty()) {
      document.set(
          "servers",
          std::move(Json::array().push(std::move(Json::object().set("url", Json::text(options_.server_url))))));
    }
    // Without tokens the API is open: an empty list of requirements says so.
    Json security = Json::array();
    // The name "bearer" must match the key under securitySchemes below, or the requirement would
    // refer to a scheme that does not exist. The empty array means no scopes are listed.
    if (options_.bearer) security.push(std::move(Json::object().set("bearer", Json::array())));
    document.set("security", std::move(security));
    // Lists tags that routes used. One without an entry in options_.tags appears by name alone,
    // and an entry there that no route uses is not written.
    if (!tags_.empty()) {
      Json tags = Json::array();
      for (const std::string& tag : tags_) {
        Json entry = Json::object();
        entry.set("name", Json::text(tag));
        if (const auto described = options_.tags.find(tag); described != options_.tags.end()) {
          entry.set("description", Json::text(described->second));
        }
        tags.push(std::move(entry));
      }
      document.set("tags", std::move(tags));
    }
    Json paths = Json::object();
    // Paths come out in the order routes first added them, not sorted.
    for (const auto& [path, item] : paths_) paths.set(path, item);
    document.set("paths", std::move(paths));

    Json components = Json::object();
    Json schemas = Json::object();
    // The texts passed well_formed() in take(), which is what lets them be inserted as made. The
    // map yields them sorted by name.
    for (const auto& [name, schema] : components_) schemas.set(name, Json::made(schema));
    components.set("schemas", std::move(schemas));
    if (options_.bearer) {
      Json bearer = Json::object();
      bearer.set("type", Json::text("http"));
      bearer.set("scheme", Json::text("bearer"));
      bearer.set("description", Json::text(token_text(options_)));
      components.set("securitySchemes", std::move(Json::object().set("bearer", std::move(bearer))));
    }
    document.set("components", std::move(components));
    return json::detail::indent(document.dump());
  }

 private:
  // For use inside add(), where the route is at hand; it works before where_ is set.
  static Error fail(const web::DocumentedRoute& route, const std::string& why) {
    return Error::invalid(route.method + " " + route.pattern + ": " + why);
  }
  Error fail(const std::string& why) const { return Error::invalid(where_ + why); }

  // "/konsumen/:id" -> "/konsumen/{id}"; the pattern's segments, its slashes at the ends kept.
  static std::string path_of(std::string_view pattern, std::vector<std::string>& segments) {
    // Blanks and slashes at both ends go, so "/" leaves nothing: the loop is skipped, there are no
    // segments and the path stays "/".
    const std::string_view inner = ascii::trim(pattern, "/ ");
    std::string path = "/";
    std::size_t start = 0;
    // For "konsumen/:id", 12 characters long, the first slash is at 8, giving "konsumen" and start
    // 9; the next search finds none, so slash becomes 12, giving ":id" and start 13, which ends
    // the loop. An inner double slash yields an empty segment and is kept in the path.
    while (!inner.empty() && start <= inner.size()) {
      auto slash = inner.find('/', start);
      if (slash == std::string_view::npos) slash = inner.size();
      const std::string segment(inner.substr(start, slash - start));
      segments.push_back(segment);
      // The path starts as "/", so a separator is needed only from the second segment on.
      if (path.size() > 1) path += '/';
      path += segment.starts_with(':') ? "{" + segment.substr(1) + "}" : segment;
      start = slash + 1;
    }
    // Puts back one closing slash, so "/konsumen/" and "/konsumen" stay different paths. The test
    // on inner keeps "/" from becoming "//".
    if (!inner.empty() && ascii::trim_end(pattern, " ").ends_with('/')) path += '/';
    return path;
  }

  // Finds the path's item or adds an empty one at the end. A later call that adds a path may move
  // the items, so a returned reference must not be kept across calls.
  Json& path_item(const std::string& path) {
    for (auto& [existing, item] : paths_) {
      if (existing == path) return item;
    }
    paths_.emplace_back(path, Json::object());
    return paths_.back().second;
  }

  // The gate for schemas: it must run before a schema's text is handed to Json::made, and it
  // records the named components that the text refers to, so that finish() can write them.
  Status take(const web::Schema& schema) {
    if (!schema.fault.empty()) return fail(schema.fault);
    if (!json::detail::well_formed(schema.json)) return fail("a schema is not JSON");
    for (const auto& [name, text] : schema.components) {
      if (text.empty() || !json::detail::well_formed(text)) return fail("the schema " + name + " is not JSON");
      // emplace() leaves an existing entry alone. Meeting the same name again is fine if the text
      // is identical, so routes can share a schema; the comparison is by text, so a difference in
      // spacing alone also counts as a clash.
      const auto [found, added] = components_.emplace(name, text);
      if (!added && found->second != text) return fail("two different schemas are named " + name);
    }
    return {};
  }

  Result<Json> parameter_json(const web::Parameter& parameter, std::string_view in, bool required) {
    if (Status taken = take(parameter.schema); !taken) return taken.failure();
    Json json = Json::object();
    json.set("name", Json::text(parameter.name));
    json.set("in", Json::text(in));
    json.set("required", Json::boolean(required));
    json.set("description", Json::text(parameter.description));
    json.set("schema", Json::made(parameter.schema.json));
    if (!parameter.examples.empty()) {
      for (const web::Example& example : parameter.examples) {
        // Parameter examples are JSON values whatever the parameter's type, so a text must come
        // with its quotes, as query_example() supplies them.
        if (!json::detail::well_formed(example.value)) return fail("the example " + example.name + " is not JSON");
      }
      json.set("examples", examples_of(parameter.examples, true));
    }
    return json;
  }

  // A query value as an example: a whole number as a number, anything else as a text.
  static web::Example query_example(const web::BadPage& bad) {
    // At most 18 digits count as a number, which fits a signed 64-bit integer. "0" stays 0, while
    // "-1", an empty value or a run of 19 digits becomes a quoted string.
    const bool number =
        !bad.value.empty() && bad.value.size() < 19 && std::all_of(bad.value.begin(), bad.value.end(), ascii::is_digit);
    return {bad.name, bad.summary, number ? bad.value : Json::text(bad.value).dump()};
  }

  // Adds limit and after as optional query parameters. The bad values become examples of the
  // parameter they name, next to a schema whose bounds they are meant to break.
  Status add_page_parameters(const web::Paging& paging, Json& parameters) {
    web::Parameter limit{"limit",
                         "At most this many rows, those whose id lies above after, in id order.",
                         integer_between(1, paging.max_limit),
                         {}};
    web::Parameter after{"after",
                         "Only rows whose id is greater: the last id of the page before.",
                         integer_between(0, paging.max_after),
                         {}};
    for (const web::BadPage& bad : paging.bad) {
      if (bad.parameter == "limit") {
        limit.examples.push_back(query_example(bad));
      } else if (bad.parameter == "after") {
        after.examples.push_back(query_example(bad));
      } else {
        // Fails on a name other than the two, so a misspelt one is reported and its example not
        // silently lost.
        return fail("a bad page value names no page parameter: " + bad.parameter);
      }
    }
    for (const web::Parameter* parameter : {&limit, &after}) {
      auto json = parameter_json(*parameter, "query", false);
      if (!json) return json.failure();
      parameters.push(std::move(json).value());
    }
    return {};
  }

  // What a page adds to the route's 200: the Link header to the next page.
  static web::Reply paged_reply(const web::Paging& paging) {
    // Has no contents of its own: responses_of() folds it into the route's 200, where it
    // contributes its description and the Link header. A Link value starts with the URL in angle
    // brackets, hence the "<" prefix.
    return {200,
            paging.description,
            {},
            {{"Link",
              "With limit, when more rows may follow: the URL of the next page, this path with the same limit and "
              "after the last id served.",
              text_prefix("<")}}};
  }

  // Documents the refusals of page values as one 400 whose schema is an enum of the possible
  // texts. The schema is left empty at first and filled in once the texts are known.
  static web::Reply bad_page_reply(const web::Paging& paging) {
    std::vector<std::string> texts;
    web::Content content{std::string(kJsonType), {}, {}};
    for (const web::BadPage& bad : paging.bad) {
      content.examples.push_back({bad.name, bad.summary, bad.reply});
      // Several bad values may share a reply: each keeps its own example, but the text enters the
      // enum once, as JSON Schema wants enum values to be distinct.
      if (std::find(texts.begin(), texts.end(), bad.reply) == texts.end()) texts.push_back(bad.reply);
    }
    // The texts are JSON strings already; the enum holds them as made.
    Json values = Json::array();
    for (const std::string& text : texts) values.push(Json::made(text));
    Json schema = Json::object();
    schema.set("type", Json::text("string"));
    schema.set("enum", std::move(values));
    content.schema = detail::to_schema(schema, {});
    return {400,
            "A page parameter is not a whole number of ASCII digits within its bounds, or is given twice: the text "
            "names it.",
            {std::move(content)},
            {}};
  }

  // The contents of one reply or request, keyed by media type; two of one media type are one of
  // either schema.
  Result<Json> content_map(const std::vector<web::Content>& contents) {
    // Holds the types in the order they were first met; by_type sorts its keys and serves only for
    // grouping. Its pointers lead into contents, which outlives them.
    std::vector<std::string> types;
    std::map<std::string, std::vector<const web::Content*>> by_type;
    for (const web::Content& content : contents) {
      const std::string type = media_type(content.content_type);
      // Has to come before the next line, whose operator[] creates the entry.
      if (!by_type.contains(type)) types.push_back(type);
      by_type[type].push_back(&content);
    }
    Json map = Json::object();
    for (const std::string& type : types) {
      std::vector<web::Schema> schemas;
      std::vector<web::Example> examples;
      for (const web::Content* content : by_type[type]) {
        if (Status taken = take(content->schema); !taken) return taken.failure();
        schemas.push_back(content->schema);
        for (const web::Example& example : content->examples) {
          // Only JSON examples need to parse; those of other types are turned into JSON strings by
          // examples_of().
          if (is_json(type) && !json::detail::well_formed(example.value)) {
            return fail("the example " + example.name + " is not JSON");
          }
          examples.push_back(example);
        }
      }
      Json entry = Json::object();
      // A single schema is used as it is. A route's own text/plain 404 beside the router's makes
      // two, which one_of() combines. Its components need no take() here, as the schemas it is
      // made from have each been through it.
      entry.set("schema", Json::made(schemas.size() == 1 ? schemas.front().json : one_of(schemas).json));
      if (!examples.empty()) entry.set("examples", examples_of(examples, is_json(type)));
      map.set(type, std::move(entry));
    }
    return map;
  }

  Result<Json> responses_of(const std::vector<web::Reply>& replies) {
    // OpenAPI allows one response per status, so replies are grouped by it, statuses ascending and
    // replies within a group in the order given. The pointers lead into replies, which must stay
    // unchanged meanwhile.
    std::map<int, std::vector<const web::Reply*>> by_status;
    for (const web::Reply& reply : replies) by_status[reply.status].push_back(&reply);
    Json responses = Json::object();
    for (const auto& [status, group] : by_status) {
      std::vector<std::string> descriptions;
      std::vector<web::Content> contents;
      std::vector<std::string> content_types;
      Json headers = Json::object();
      for (const web::Reply* reply : group) {
        descriptions.push_back(reply->description);
        for (const web::Content& content : reply->contents) {
          contents.push_back(content);
          // Full types are collected here because the content map's keys lose the parameters. A
          // paged route's 400 can thus end with "Content-Type: application/json; charset=utf-8 or
          // text/plain; charset=utf-8."
          if (std::find(content_types.begin(), content_types.end(), content.content_type) == content_types.end()) {
            content_types.push_back(content.content_type);
          }
        }
        for (const web::Header& header : reply->headers) {
          if (Status taken = take(header.schema); !taken) return taken.failure();
          Json entry = Json::object();
          entry.set("description", Json::text(header.description));
          entry.set("schema", Json::made(header.schema.json));
          headers.set(header.name, std::move(entry));
        }
      }
      if (!content_types.empty()) descriptions.push_back("Content-Type: " + join(content_types, " or ") + ".");
      Json response = Json::object();
      response.set("description", Json::text(join(descriptions, "\n\n")));
      if (!headers.empty()) response.set("headers", std::move(headers));
      // A status whose replies have no contents gets no "content" key at all.
      if (!contents.empty()) {
        auto content = content_map(contents);
        if (!content) return content.failure();
        response.set("content", std::move(content).value());
      }
      responses.set(std::to_string(status), std::move(response));
    }
    return responses;
  }

  // A reference, not a copy: the options must outlive the assembler, as they do in document().
  const DocumentOptions& options_;
  std::string where_;
  // A vector and not a map, to keep the order in which paths were first added.
  std::vector<std::pair<std::string, Json>> paths_;
  std::set<std::string> operations_;
  std::set<std::string> operation_ids_;
  std::vector<std::string> tags_;
  // Component schemas by name, as JSON text, shared by all routes.
  std::map<std::string, std::string> components_;
};

}  // namespace

// The examples' values must be JSON text; one that is not makes document() fail when the content
// is added, not here.
web::Content json_content(web::Schema schema, std::vector<web::Example> examples) {
  return {std::string(kJsonType), std::move(schema), std::move(examples)};
}

// Reduces the router's entries to method, pattern and description, then leaves the work to the
// overload below.
Result<std::string> document(const web::Router& router, const DocumentOptions& options) {
  std::vector<web::DocumentedRoute> routes;
  for (const web::Router::RouteEntry& route : router.routes())
    routes.push_back({route.method, route.pattern, route.doc});
  return document(routes, options);
}

// Stops at the first route that fails and returns its error, which names the route; no partial
// document is returned.
Result<std::string> document(const std::vector<web::DocumentedRoute>& routes, const DocumentOptions& options) {
  Assembler assembler(options);
  for (const web::DocumentedRoute& route : routes) {
    if (Status added = assembler.add(route); !added) return added.failure();
  }
  return assembler.finish();
}

}  // namespace platform::openapi
