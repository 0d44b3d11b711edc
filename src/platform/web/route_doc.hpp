// What a route takes and answers, said once where the route is registered, for the API description
// that platform/openapi makes of the route table. Nothing on the request path reads it.
//
// Schemas and JSON examples are JSON text made by platform::openapi (from record descriptions,
// through the JSON writer), never written by hand. A scenario name ties a request to the reply it
// gets: a request body example, a path or query parameter example and a reply example of the same
// name belong together ("valid" for the plain call, "missing_Nik" for a body without Nik). Plain
// values; any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::web {

// A JSON Schema, and the named schemas it refers to as "#/components/schemas/<name>".
struct Schema {
  std::string json;
  std::map<std::string, std::string> components;  // name -> schema JSON text
  std::string fault;                              // why a helper could not describe it; the document then fails with it
};

// One example of a value: a scenario name, a line saying what it shows, and the value: JSON text
// for a JSON body or parameter, the body itself for a text/plain one.
struct Example {
  std::string name;
  std::string summary;
  std::string value;
};

// One media type of a reply or request, as the server writes it ("application/json; charset=utf-8").
struct Content {
  std::string content_type;
  Schema schema;
  std::vector<Example> examples;
};

struct Header {
  std::string name;
  std::string description;
  Schema schema;
};

struct Reply {
  int status = 200;
  std::string description;
  std::vector<Content> contents;  // none: a reply without a body
  std::vector<Header> headers;
};

struct Parameter {
  std::string name;  // the pattern's ":id" is the path parameter "id"
  std::string description;
  Schema schema;
  std::vector<Example> examples;
};

// A bad value of one page parameter and the 400 reply it gets (JSON text), as a scenario.
struct BadPage {
  std::string name;
  std::string summary;
  std::string parameter;  // "limit" or "after"
  std::string value;      // as it stands in the query
  std::string reply;      // JSON text of the reply body
};

// The list routes' page parameters: limit (1..max_limit) and after (0..max_after), each optional.
struct Paging {
  int64_t max_limit = 0;
  int64_t max_after = 0;
  std::string description;  // of the paged reply: the Link header, the order
  std::vector<BadPage> bad;
};

struct RouteDoc {
  std::string operation_id;
  std::string summary;
  std::string description;
  std::string tag;
  std::vector<Parameter> path_parameters;  // a ":name" segment without an entry is a plain string
  std::optional<Paging> paging;
  std::optional<Content> request;  // the request body
  std::vector<Reply> replies;      // the route's own; the serving layer's are added to every route
};

// A route as the router holds it, for walking the table.
struct DocumentedRoute {
  std::string method;
  std::string pattern;
  RouteDoc doc;
};

}  // namespace platform::web
