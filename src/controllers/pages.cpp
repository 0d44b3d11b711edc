/*
 * Reads paging bounds out of a request target and writes the header value that leads to the
 * following page. parse_page walks the query piece by piece and matches each decoded name against
 * one table, which supplies the range, the destination field and the refusal text, so another
 * numeric parameter needs only a Page field and a table row. next_page_link works on the path
 * alone and shares no state with the parser.
 */
#include "controllers/pages.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/percent.hpp"

namespace controllers {
namespace {

struct Parameter {
  std::string_view name;
  std::string bad_value_text;
  int64_t least;
  int64_t most;
  std::optional<int64_t> Page::*field;
};

// Filled at run time because of the formatted texts, so parse_page must not run from another
// source file's static initialiser.
const Parameter kParameters[] = {
    {"limit", fmt::format("limit must be a whole number from 1 to {}", kMaxPageLimit), 1, kMaxPageLimit, &Page::limit},
    {"after", fmt::format("after must be a whole number from 0 to {}", std::numeric_limits<int64_t>::max()), 0,
     std::numeric_limits<int64_t>::max(), &Page::after},
};

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Whether a byte may stand in a URI path as it is (RFC 3986 pchar and '/'); '%' only as the
// start of an escape.
bool path_byte(std::string_view path, size_t at) {
  const char c = path[at];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '%') return platform::percent::escape_at(path, at);
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

platform::Result<Page> parse_page(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return Page{};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));

  Page page;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, and substr(0) would return the same
    // query and loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;

    // Without '=' the whole piece is the name and the value stays empty, so a bare "limit" is
    // refused; "after=1=2" splits at the first '=' and fails on "1=2".
    const size_t equals = piece.find('=');
    const std::string name = platform::percent::decode_form(piece.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : platform::percent::decode_form(piece.substr(equals + 1));
    for (const Parameter& parameter : kParameters) {
      if (name != parameter.name) continue;
      std::optional<int64_t>& field = page.*parameter.field;
      // A filled field marks the parameter as seen. The test comes before the parse, so
      // "limit=5&limit=x" reports the repetition, not the bad number.
      if (field) return platform::Error::invalid(fmt::format("{} must be given only once", parameter.name));
      const std::optional<int64_t> number =
          platform::decimal::parse<int64_t>(value, platform::decimal::Sign::none, parameter.least, parameter.most);
      if (!number) {
        return platform::Error::invalid(parameter.bad_value_text);
      }
      field = number;
    }
  }
  return page;
}

std::string next_page_link(std::string_view target, int64_t limit, int64_t last_id) {
  const std::string_view path = path_of(target);
  std::string link = "<";
  for (size_t at = 0; at < path.size(); ++at) {
    if (path_byte(path, at)) {
      link += path[at];
    } else {
      // Plain char may be signed, and a negative value would index outside the digit table. Byte
      // 0xC3 gives digits 12 and 3, hence "%C3".
      const auto byte = static_cast<unsigned char>(path[at]);
      link += '%';
      link += platform::ascii::kHexDigitsUpper[byte >> 4];
      link += platform::ascii::kHexDigitsUpper[byte & 0xF];
    }
  }
  fmt::format_to(std::back_inserter(link), "?limit={}&after={}>; rel=\"next\"", limit, last_id);
  return link;
}

}  // namespace controllers
