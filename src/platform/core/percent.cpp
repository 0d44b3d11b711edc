#include "platform/core/percent.hpp"

#include "platform/core/ascii.hpp"

namespace platform::percent {
namespace {

enum class BadEscape { keep, refuse };

struct Rules {
  BadEscape bad_escape;
  bool plus_is_blank;
};

std::optional<std::string> decode(std::string_view text, Rules rules) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (escape_at(text, at)) {
      out += static_cast<char>(ascii::hex_value(text[at + 1]) * 16 + ascii::hex_value(text[at + 2]));
      at += 2;
    } else if (c == '%' && rules.bad_escape == BadEscape::refuse) {
      return std::nullopt;
    } else {
      out += c == '+' && rules.plus_is_blank ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

bool escape_at(std::string_view text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() && ascii::hex_value(text[at + 1]) >= 0 &&
         ascii::hex_value(text[at + 2]) >= 0;
}

std::string decode_keeping_bad_escapes(std::string_view text) {
  return *decode(text, {.bad_escape = BadEscape::keep, .plus_is_blank = false});
}

std::optional<std::string> decode_strict(std::string_view text) {
  return decode(text, {.bad_escape = BadEscape::refuse, .plus_is_blank = false});
}

std::string decode_form(std::string_view text) {
  return *decode(text, {.bad_escape = BadEscape::keep, .plus_is_blank = true});
}

}  // namespace platform::percent
