#include "platform/cli/flags.hpp"

#include <fmt/format.h>

#include <array>

namespace platform::cli {
namespace {

// The spellings a boolean flag accepts, as the usual flag convention defines them.
bool parse_bool(std::string_view text, bool& value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto word : kTrue)
    if (text == word) return value = true, true;
  for (auto word : kFalse)
    if (text == word) return value = false, true;
  return false;
}

ParseOutcome failure(std::string message) {
  return ParseOutcome{ParseOutcome::Kind::error, std::move(message)};
}

// Length of the UTF-8 sequence at `at` and its code point, or 0 when the bytes are not UTF-8.
size_t decode_utf8(std::string_view s, size_t at, char32_t& rune) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) return rune = lead, 1;
  if ((lead & 0xE0) == 0xC0) length = 2, rune = lead & 0x1F, min = 0x80;
  else if ((lead & 0xF0) == 0xE0) length = 3, rune = lead & 0x0F, min = 0x800;
  else if ((lead & 0xF8) == 0xF0) length = 4, rune = lead & 0x07, min = 0x10000;
  else return 0;
  if (at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(at + i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (size_t at = 0; at < value.size();) {
    char32_t rune = 0;
    const size_t length = decode_utf8(value, at, rune);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[at]));
      ++at;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < 0x20 || rune == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        else if (rune >= 0x80 && rune < 0xA0) out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        else out.append(value.substr(at, length));
    }
    at += length;
  }
  return out + "\"";
}

void FlagSet::add_text(const std::string& name, std::string default_value, std::string help) {
  flags_[name] = Flag{false, default_value, default_value, std::move(help)};
}

void FlagSet::add_bool(const std::string& name, bool default_value, std::string help) {
  const std::string text = default_value ? "true" : "false";
  flags_[name] = Flag{true, text, text, std::move(help)};
}

std::string FlagSet::text(std::string_view name) const {
  const auto found = flags_.find(name);
  return found == flags_.end() ? std::string() : found->second.value;
}

bool FlagSet::boolean(std::string_view name) const { return text(name) == "true"; }

ParseOutcome FlagSet::parse(const std::vector<std::string>& arguments) {
  auto next = arguments.cbegin();
  bool more = true;
  while (more) {
    ParseOutcome outcome = parse_one(next, arguments.cend(), more);
    if (outcome.kind != ParseOutcome::Kind::parsed) return outcome;
  }
  rest_.assign(next, arguments.cend());
  return {};
}

ParseOutcome FlagSet::parse_one(std::vector<std::string>::const_iterator& next,
                                std::vector<std::string>::const_iterator end, bool& more) {
  more = false;
  if (next == end) return {};
  const std::string& argument = *next;
  if (argument.size() < 2 || argument[0] != '-') return {};
  size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    if (argument.size() == 2) {  // "--" ends the flags and is consumed
      ++next;
      return {};
    }
  }
  std::string name = argument.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return failure(fmt::format("bad flag syntax: {}", argument));
  ++next;

  bool has_value = false;
  std::string value;
  if (const auto equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
    has_value = true;
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::Kind::help, ""};
    return failure(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = found->second;
  if (flag.is_bool) {
    bool on = true;
    if (has_value && !parse_bool(value, on))
      return failure(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
    flag.value = on ? "true" : "false";
  } else {
    if (!has_value && next != end) {
      value = *next++;
      has_value = true;
    }
    if (!has_value) return failure(fmt::format("flag needs an argument: -{}", name));
    flag.value = value;
  }
  more = true;
  return {};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (!flag.is_bool) entry += " string";
    // A one-letter boolean flag keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (flag.is_bool && flag.default_value == "true") entry += " (default true)";
    if (!flag.is_bool && !flag.default_value.empty())
      entry += fmt::format(" (default {})", quote(flag.default_value));
    out += entry + "\n";
  }
  return out;
}

}  // namespace platform::cli
