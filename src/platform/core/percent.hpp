// Percent-decoding ("%41" is "A") under the three rules the modules need. An escape is "%" and
// two hex digits of either case; the byte it names may be any byte, NUL included. A "%" not
// followed by two hex digits is a bad escape: a request path or query keeps it as it is, a broker
// URL is refused. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::percent {

// Whether text[at] starts a well-formed escape (at < text.size()).
bool escape_at(std::string_view text, size_t at);

// Escapes resolved; a bad escape stays as it is.
std::string decode_keeping_bad_escapes(std::string_view text);

// Escapes resolved; nothing when any escape is bad.
std::optional<std::string> decode_strict(std::string_view text);

// A query's form encoding: escapes resolved, "+" a blank, a bad escape as it is.
std::string decode_form(std::string_view text);

}  // namespace platform::percent
