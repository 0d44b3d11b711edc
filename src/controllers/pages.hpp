// Page parameters of the list routes: "?limit=N&after=ID" asks for at most N rows, those whose id
// lies above ID, in id order. Both are optional; without them a listing answers every row.
//
// parse_page reads them from a request target's query: names and values are percent-decoded ('+'
// as a blank, a malformed escape kept as it is), other parameters are ignored, and an empty
// parameter ("&&") is skipped. A bad value fails with the reply text for status 400 naming the
// parameter: not a whole number of plain ASCII digits (signs, blanks, fractions and empty values
// included), a limit outside 1..kMaxPageLimit, an after beyond the 64-bit range, or a parameter
// given twice. The first bad parameter in the query decides the text.
//
// next_page_link builds the value of the Link header that points at the page after the one just
// served: the request's own path, the same limit, after = the last id served. Bytes of the path
// that may not stand in a URI as they are (blanks, quotes, angle brackets, controls, non-ASCII)
// are percent-encoded, so the value is always a well-formed header value.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace controllers {

inline constexpr int64_t kMaxPageLimit = 10000;

struct Page {
  std::optional<int64_t> limit;  // 1..kMaxPageLimit: at most this many rows
  std::optional<int64_t> after;  // 0 or more: only rows whose id is greater

  friend bool operator==(const Page&, const Page&) = default;
};

// The page a request target ("/konsumen/?limit=50&after=120") asks for; the reply text of a bad
// parameter otherwise, e.g. "limit must be a whole number from 1 to 10000".
platform::Result<Page> parse_page(std::string_view target);

// `<path?limit=LIMIT&after=LAST_ID>; rel="next"` for the target's path (query dropped).
std::string next_page_link(std::string_view target, int64_t limit, int64_t last_id);

}  // namespace controllers
