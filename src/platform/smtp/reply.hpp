// SMTP reply parsing: finds the one reply at the start of the bytes read from a relay. Pure (no
// sockets, no state), so that anything, a fuzzer's bytes included, can be fed to it; the SMTP
// client reads until it reports a complete reply or an error, and parses with nothing else.
//
// A reply is one or more lines, each ended by LF; CRs at a line's end are dropped. A reply line
// is "250 text", "250-text" when more lines follow, or a bare "250", with a code from 100 to 999.
// The first line must be a reply line (error not_a_reply otherwise, naming that line). A later
// line that is no reply line, or carries another code, is kept whole as text and the reply goes
// on. A reply longer than kMaxReplyBytes, line ends included, is refused (error too_long) as soon
// as the input shows it, so that a hostile relay cannot make the client buffer without end.
// Lines are judged only once their LF has arrived.
//
// Never throws anything but std::bad_alloc; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::smtp {

inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

enum class ReplyError { none, not_a_reply, too_long };

struct ParsedReply {
  bool complete = false;  // a whole reply starts the input; the fields below describe it
  int code = 0;
  std::vector<std::string_view> lines;  // the text of each line (into the input), without code and line end
  std::size_t consumed = 0;             // the bytes the reply takes, line ends included
  ReplyError error = ReplyError::none;  // set: the input cannot start with a reply, complete is false
  std::string_view bad_line;            // with not_a_reply: the first line, without its line end
};

// An incomplete input (no error, complete false) needs more bytes to tell.
ParsedReply parse_reply(std::string_view input);

}  // namespace platform::smtp
