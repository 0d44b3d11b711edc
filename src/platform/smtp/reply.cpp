/*
 * Splits the input at each LF and lets the first line fix the code that later lines must carry.
 * Nothing is kept between calls, so a caller that has read more passes the input again from the
 * reply's start. The returned texts are views and last only while the input's bytes stay put.
 */
#include "platform/smtp/reply.hpp"

#include <optional>

#include "platform/core/decimal.hpp"

namespace platform::smtp {
namespace {

struct ReplyLine {
  int code = 0;
  bool continues = false;
  std::string_view text;
};

// "250 text", "250-text" (more lines follow) or a bare "250".
std::optional<ReplyLine> parse_reply_line(std::string_view line) {
  if (line.size() < 3) return {};
  const auto code = decimal::parse<int>(line.substr(0, 3), decimal::Sign::none, 100, 999);
  if (!code) return {};
  if (line.size() == 3) return ReplyLine{*code, false, {}};
  // Without this check "2500 ok" would pass as code 250.
  if (line[3] != ' ' && line[3] != '-') return {};
  return ReplyLine{*code, line[3] == '-', line.substr(4)};
}

ParsedReply failed(ReplyError error, std::string_view bad_line = {}) {
  ParsedReply parsed;
  parsed.error = error;
  parsed.bad_line = bad_line;
  return parsed;
}

}  // namespace

ParsedReply parse_reply(std::string_view input) {
  ParsedReply reply;
  size_t position = 0;
  bool more = true;
  while (more) {
    const size_t line_end = input.find('\n', position);
    if (line_end == std::string_view::npos) {
      // Everything here belongs to this reply, so its end can only come beyond the limit.
      if (input.size() >= kMaxReplyBytes) return failed(ReplyError::too_long);
      return {};
    }
    const size_t next = line_end + 1;
    // The LF counts too: a reply of exactly 65536 bytes passes, one of 65537 does not.
    if (next > kMaxReplyBytes) return failed(ReplyError::too_long);
    std::string_view line = input.substr(position, line_end - position);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto parsed = parse_reply_line(line);
    if (position == 0) {
      if (!parsed) return failed(ReplyError::not_a_reply, line);
      reply.code = parsed->code;
    }
    if (parsed && parsed->code == reply.code) {
      reply.lines.push_back(parsed->text);
      more = parsed->continues;
    } else {
      // Here more stays true: after "250-a", a stray "251 b" is kept whole and only a line like
      // "250 c" ends the reply.
      reply.lines.push_back(line);
    }
    position = next;
  }
  reply.complete = true;
  reply.consumed = position;
  return reply;
}

}  // namespace platform::smtp
