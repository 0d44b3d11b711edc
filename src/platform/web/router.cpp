/*
 * Takes a request from its head to a finished response in two steps, so that the body need not be
 * read in between unless a handler will run. The first step splits the path, runs the filters,
 * checks the caller's token and picks the route, and stops at whichever of these answers first.
 * The second runs the chosen route's handler when nothing has answered yet, and records the
 * metrics either way. Both steps work on one Admission, which carries the response, the route and
 * the path parameters between them and keeps their storage for the next request. Handlers built on
 * Controller reach the same response through their context.
 */
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/log.hpp"
#include "platform/core/percent.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/web/web.hpp"

namespace platform::web {
namespace {

// Calls f with each "/"-separated piece of a non-empty text.
template <class F>
void for_each_segment(std::string_view text, F&& f) {
  // Without this an empty text would yield one empty segment; the root path must yield none, as
  // the pattern "/" does.
  if (text.empty()) return;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    // For the last piece slash is npos, and npos - start is still at least the length left, so
    // substr stops at the end of the text.
    f(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

std::vector<std::string> split_segments(std::string_view text) {
  std::vector<std::string> segments;
  for_each_segment(text, [&](std::string_view segment) { segments.emplace_back(segment); });
  return segments;
}

// The request path's segments into `segments`: query and fragment dropped, slashes at the ends
// ignored (so "/konsumen" and "/konsumen/" are the same path), escapes resolved per segment, after
// splitting, so that an escaped slash stays inside its segment. The strings already in `segments`
// are written over, so that their storage serves again.
void path_segments(std::string_view target, std::vector<std::string>& segments) {
  const auto end = target.find_first_of("?#");
  std::size_t count = 0;
  // Only the slashes at the ends are trimmed: "/a//b" gives "a", "" and "b", and a parameter
  // matches the empty middle segment.
  for_each_segment(ascii::trim(target.substr(0, end), "/"), [&](std::string_view raw) {
    if (count == segments.size()) segments.emplace_back();
    std::string& segment = segments[count++];
    if (raw.find('%') == std::string_view::npos) {
      segment.assign(raw);
    } else {
      segment = percent::decode_keeping_bad_escapes(raw);
    }
  });
  // Drops what a longer earlier path left behind; match compares the number of segments, so a
  // leftover one would make the path miss its route.
  segments.resize(count);
}

// Replaces the body but leaves the status alone: each caller sets its own afterwards.
void plain_answer(Response& response, std::string_view body) {
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body.assign(body);
}

// The value of the first field of the name, as a view into the headers; empty when there is none.
std::string_view first_value(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers.fields()) {
    if (ascii::equal_ignoring_case(field, name)) return value;
  }
  return {};
}

// Compares in time that depends on the lengths only, not on where the texts first differ.
bool same_secret(std::string_view given, std::string_view expected) {
  // A difference in length is recorded first and can't be undone, since the loop only adds bits.
  // Given "abcabc" against "abc", every byte matches through the wrapped index, yet the result is
  // still false.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The modulo keeps the index inside a shorter expected text, and the test for empty avoids
    // dividing by zero.
    const unsigned char want = expected.empty() ? 0 : expected[i % expected.size()];
    difference |= static_cast<unsigned char>(given[i] ^ want);
  }
  return difference == 0;
}

}  // namespace

// Leaves exactly one field of the name, at the place of the first. With fields A, X, B, x, setting
// X gives A, X, B with the new value, and one used pair goes to spare_. The pairs moved there may
// hold any text, which is harmless because add assigns both strings before use.
void Headers::set(std::string_view name, std::string_view value) {
  const auto same = [name](const auto& field) { return ascii::equal_ignoring_case(field.first, name); };
  const auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) return add(name, value);
  first->first.assign(name);
  first->second.assign(value);
  const auto removed = std::remove_if(std::next(first), fields_.end(), same);
  for (auto field = removed; field != fields_.end(); ++field) spare_.push_back(std::move(*field));
  fields_.erase(removed, fields_.end());
}

// Does not look for the name, so repeated calls build repeated fields; set is the one that
// replaces.
void Headers::add(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  fields_.push_back(std::move(spare_.back()));
  spare_.pop_back();
  fields_.back().first.assign(name);
  fields_.back().second.assign(value);
}

// The pairs move to spare_ instead of being destroyed, so the next reply's add calls can write
// into their storage.
void Headers::clear() {
  for (auto& field : fields_) spare_.push_back(std::move(field));
  fields_.clear();
}

// A missing field and one with an empty value both give an empty string; contains tells them
// apart.
std::string Headers::get(std::string_view name) const { return std::string(first_value(*this, name)); }

bool Headers::contains(std::string_view name) const {
  for (const auto& field : fields_) {
    if (ascii::equal_ignoring_case(field.first, name)) return true;
  }
  return false;
}

// The first status wins: after set_status(200), set_status(405) changes nothing until reset puts
// the 0 back. end_json uses force_status to get past this.
void Response::set_status(int code) {
  if (status_ == 0) status_ = code;
}

void Response::reset() {
  // A body far beyond what replies need is let go, so that one large reply does not stay with the
  // connection for its whole life.
  constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
  status_ = 0;
  producer_ = nullptr;
  headers.clear();
  // clear alone would keep the capacity, so the storage is swapped into a temporary that frees it
  // at once.
  if (body.capacity() > kKeptBodyCapacity) std::string().swap(body);
  body.clear();
}

// A key that was never set is not a failure: it encodes as JSON null and reports success.
Status Data::encode(const std::string& key, json::Layout layout, std::string& out) const {
  const auto found = values_.find(key);
  if (found == values_.end()) {
    out += "null";
    return Status::success();
  }
  return found->second(layout, out);
}

json::Layout Controller::json_layout() const {
  return context().options.run_mode == "prod" ? json::Layout::compact : json::Layout::indented;
}

// Written straight into the body, whose storage the connection keeps from the reply before.
Response& Controller::begin_json() {
  // First half of a pair: the caller writes the JSON into the returned response's body, then
  // passes the outcome to end_json, which can set Content-Length only once the body is complete.
  Response& response = context().response;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.body.clear();
  return response;
}

// On failure plain_answer overwrites both the partly written JSON and the JSON Content-Type from
// begin_json, so the length has to be taken after it.
void Controller::end_json(const Status& encoded) {
  Response& response = context().response;
  if (!encoded) {
    // Nothing has reached the client yet, so the failure carries its own status even after a
    // handler committed one: a reply that could not be written is never reported as a success.
    plain_answer(response, encoded.error() + "\n");
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    response.force_status(500);
    return;
  }
  response.headers.set("Content-Length", std::to_string(response.body.size()));
}

void Controller::serve_json() {
  Response& response = begin_json();
  end_json(data_.encode("json", json_layout(), response.body));
}

std::string Controller::param(std::string_view name) const {
  // The keys keep the pattern's colon, as match stores them: for "/konsumen/:id" the name to ask
  // for is ":id". A missing name gives an empty string.
  for (const auto& [key, value] : context().params) {
    if (key == name) return value;
  }
  return {};
}

int64_t Controller::param_int(std::string_view name) const { return read_decimal_or_zero(param(name)); }

// The status is set only if none was committed before, while the body and its headers are replaced
// in any case.
void Controller::method_not_allowed() {
  Response& response = context().response;
  plain_answer(response, "Method Not Allowed\n");
  response.set_status(405);
}

net::awaitable<void> Controller::Get() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Post() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Put() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Delete() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Head() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Patch() {
  method_not_allowed();
  co_return;
}
net::awaitable<void> Controller::Options() {
  method_not_allowed();
  co_return;
}

// Method names are compared exactly, case included; anything outside these seven gets the 405
// answer.
net::awaitable<void> Controller::run_method_operation() {
  const std::string& method = context().request.method;
  if (method == "GET") {
    co_await Get();
  } else if (method == "POST") {
    co_await Post();
  } else if (method == "PUT") {
    co_await Put();
  } else if (method == "DELETE") {
    co_await Delete();
  } else if (method == "HEAD") {
    co_await Head();
  } else if (method == "PATCH") {
    co_await Patch();
  } else if (method == "OPTIONS") {
    co_await Options();
  } else {
    method_not_allowed();
  }
}

// Only malformed text turns into 0. With any other fault the value the reader settled on is passed
// through, so callers can't tell a real 0 from bad text.
int64_t read_decimal_or_zero(std::string_view text) {
  const auto reading = decimal::read<int64_t>(text, decimal::Sign::plus_or_minus);
  return reading.fault == decimal::Fault::malformed ? 0 : reading.value;
}

Router::Router(RouterOptions options) : options_(std::move(options)) {}

// Spaces are trimmed along with slashes, so "/konsumen/:id/" becomes "konsumen" and ":id". Only a
// "*" standing alone matches everything; inside a longer pattern it is a literal segment.
Router::Pattern Router::parse_pattern(std::string_view pattern) {
  const std::string_view trimmed = ascii::trim(pattern, "/ ");
  if (trimmed == "*") return Pattern{{}, true};
  return Pattern{split_segments(trimmed), false};
}

bool Router::match(const Pattern& pattern, const std::vector<std::string>& path,
                   std::vector<std::pair<std::string, std::string>>* params) {
  // Returns before params is touched, so a caller that passes params must have cleared it, as
  // admit does.
  if (pattern.any) return true;
  if (pattern.segments.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& segment = pattern.segments[i];
    if (segment.starts_with(':')) continue;
    if (segment != path[i]) return false;
  }
  // Filled only after the whole path has matched, so a failed match leaves params as it was.
  // "/konsumen/:id" against konsumen, 7 gives the pair ":id", "7".
  if (params != nullptr) {
    params->clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (pattern.segments[i].starts_with(':')) params->emplace_back(pattern.segments[i], path[i]);
    }
  }
  return true;
}

// The order of calls matters, because choose_route settles ties by it. Register routes before
// serving requests: an Admission holds a pointer into routes_.
void Router::add_route(std::string method, std::string_view pattern,
                       std::function<net::awaitable<void>(Context&)> invoke, RouteDoc doc) {
  routes_.push_back(
      Route{std::move(method), parse_pattern(pattern), std::move(invoke), std::string(pattern), std::move(doc)});
}

std::vector<Router::RouteEntry> Router::routes() const {
  std::vector<RouteEntry> entries;
  entries.reserve(routes_.size());
  for (const Route& route : routes_) entries.push_back(RouteEntry{route.method, route.label, route.doc});
  return entries;
}

// The stage plays no part: filters run in admit, in the order they were inserted, before the token
// check.
void Router::insert_filter(std::string_view pattern, FilterStage, Filter filter) {
  filters_.emplace_back(parse_pattern(pattern), std::move(filter));
}

// The caller's token against every configured one, each compared in full, so that the time taken
// tells nothing of which token is near; the position of the match names the caller in the log.
void Router::check_caller(const Request& head, Admission& admission) const {
  // With no token configured there is no check at all, and the caller stays "-" in the log.
  if (options_.api_tokens.empty() && options_.read_tokens.empty()) return;
  const std::string_view given = first_value(head.headers, "Authorization");
  constexpr std::string_view scheme = "Bearer ";
  const bool bearer =
      given.size() >= scheme.size() && ascii::equal_ignoring_case(given.substr(0, scheme.size()), scheme);
  const std::string_view token = bearer ? given.substr(scheme.size()) : std::string_view();
  // Positions count from 1, so that 0 can mean no match. The loops have no early exit, which would
  // show in the time taken.
  std::size_t api_match = 0;
  std::size_t read_match = 0;
  for (std::size_t i = 0; i < options_.api_tokens.size(); ++i) {
    if (same_secret(token, options_.api_tokens[i])) api_match = i + 1;
  }
  for (std::size_t i = 0; i < options_.read_tokens.size(); ++i) {
    if (same_secret(token, options_.read_tokens[i])) read_match = i + 1;
  }
  Response& response = admission.response_;
  const auto refuse = [&](int status, std::string_view body, std::string_view challenge, metrics::Refusal reason) {
    response.headers.set("Content-Type", "application/json; charset=utf-8");
    response.headers.set("WWW-Authenticate", challenge);
    response.body = std::string(body);
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    response.set_status(status);
    admission.answered_ = true;
    metrics::http_refused(reason);
  };
  // A token in both lists counts as an api token, which may use any method.
  if (bearer && api_match != 0) {
    admission.caller_ = "api:" + std::to_string(api_match);
  } else if (bearer && read_match != 0) {
    // The caller is named before the method is checked, so a 403 is still logged under its token,
    // for example "read:2".
    admission.caller_ = "read:" + std::to_string(read_match);
    const std::string& method = head.method;
    if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
      refuse(403, "\"Forbidden\"", "Bearer error=\"insufficient_scope\"", metrics::Refusal::forbidden);
    }
  } else {
    refuse(401, "\"Unauthorized\"", "Bearer", metrics::Refusal::unauthorised);
  }
}

const std::string& Router::Admission::route() const {
  static const std::string none;
  return route_ == nullptr ? none : route_->label;
}

// The Admission may come from an earlier request, so its response, caller, route and parameters
// are reset before anything can return early.
void Router::admit(const Request& head, Admission& admission) const {
  admission.started_ = std::chrono::steady_clock::now();
  admission.response_.reset();
  admission.answered_ = false;
  admission.caller_.assign("-");
  admission.route_ = nullptr;
  admission.params_.clear();
  Response& response = admission.response_;
  Context context{head, response, {}, options_, admission.kept_};
  path_segments(head.target, admission.path_);
  const std::vector<std::string>& path = admission.path_;
  try {
    for (const auto& [pattern, filter] : filters_) {
      if (!match(pattern, path, nullptr)) continue;
      filter(context);
      // A filter that answers ends the admission here: no token is checked and no route is chosen.
      if (response.started()) {
        admission.answered_ = true;
        return;
      }
    }
  } catch (const std::exception& error) {
    log::framework(log::Level::error, std::string("filter failed: ") + error.what());
    exchange::answer_internal_error(response);
    admission.answered_ = true;
    return;
  }
  // Comes before the route choice, so a caller without a valid token gets 401 for unknown paths
  // too, and can't learn from a 404 which ones exist.
  check_caller(head, admission);
  if (admission.answered_) return;
  admission.route_ = choose_route(head.method, path);
  // A path registered only under another method also ends here with 404.
  if (admission.route_ == nullptr) {
    plain_answer(response, "404 page not found\n");
    response.set_status(404);
    admission.answered_ = true;
    return;
  }
  // choose_route matched without collecting parameters, since several candidates may match; only
  // the winner's are stored.
  match(admission.route_->pattern, path, &admission.params_);
}

Router::Admission Router::admit(const Request& head) const {
  Admission admission;
  admit(head, admission);
  return admission;
}

// Needs an Admission that admit has filled: when it is not answered, route_ is set. request is the
// same request, now with its body.
net::awaitable<void> Router::complete(const Request& request, Admission& admission) const {
  Response& response = admission.response_;
  if (!admission.answered_) {
    Context context{request, response, std::move(admission.params_), options_, admission.kept_};
    try {
      co_await admission.route_->invoke(context);
    } catch (const std::exception& error) {
      log::framework(log::Level::error, std::string("handler failed: ") + error.what());
      // The filters' headers (CORS) stay, so that a browser can still read the failure.
      exchange::answer_internal_error(response);
    }
    admission.params_ = std::move(context.params);  // back, with its storage, for the next request
  }
  // Counted from the start of admit, so it includes reading the body in between but not sending
  // the reply.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - admission.started_;
  metrics::http_request(admission.route(), request.method, response.status(), took.count());
}

// Takes the request by value so that it lives in the coroutine's frame while complete, which holds
// a reference, is suspended.
net::awaitable<Response> Router::handle(Request request) const {
  Admission admission = admit(request);
  co_await complete(request, admission);
  co_return std::move(admission.response_);
}

// A literal segment beats a parameter at the first place where two matching patterns differ;
// among equals the earlier registration wins. A "*" route has no segments and counts as
// parameters throughout.
const Router::Route* Router::choose_route(const std::string& method, const std::vector<std::string>& path) const {
  // The index is in range because only patterns that matched are compared, and those without "*"
  // have as many segments as the path.
  const auto literal_at = [](const Pattern& pattern, std::size_t i) {
    return !pattern.any && !pattern.segments[i].starts_with(':');
  };
  const Route* chosen = nullptr;
  for (const Route& route : routes_) {
    if (route.method != method || !match(route.pattern, path, nullptr)) continue;
    if (chosen == nullptr) {
      chosen = &route;
      continue;
    }
    // For the path konsumen/baru, "/konsumen/baru" beats "/konsumen/:id" at the second segment,
    // whichever was registered first. For the root path the loop has nothing to compare, so the
    // earlier route stays, even a "*".
    for (std::size_t i = 0; i < path.size(); ++i) {
      const bool literal = literal_at(route.pattern, i);
      const bool chosen_literal = literal_at(chosen->pattern, i);
      if (literal == chosen_literal) continue;
      if (literal) chosen = &route;
      break;
    }
  }
  return chosen;
}

}  // namespace platform::web
