// The SMTP reply parser (platform::smtp::parse_reply), fed any bytes as what a relay sent.
//
// Each input is read twice: as it is, and behind a continuation line that fills the reply up to
// near its size limit (the input's first byte says how near), so that the limit is reached with
// inputs of a fuzzer's size.
//
// Checks: parsing never crashes; the outcome (complete with code, lines and length; not a reply,
// naming the first line; too long; or more bytes needed) is the one a plain reading of the line
// rules gives; the lines point into the input; a decided outcome stays the same whatever bytes
// follow, and a complete reply reads the same when cut at its end and as incomplete when cut
// just before it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smtp/reply.hpp"
#include "support/check.hpp"

namespace {

namespace smtp = platform::smtp;

// ---- A plain reading of the line rules.

struct Line {
  std::string_view text;  // without its line end and the CRs before it
  size_t end = 0;         // just past its LF
};

std::vector<Line> complete_lines(std::string_view input) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = input.find('\n'); i != std::string_view::npos; i = input.find('\n', i + 1)) {
    std::string_view text = input.substr(start, i - start);
    while (text.ends_with('\r')) text.remove_suffix(1);
    lines.push_back({text, i + 1});
    start = i + 1;
  }
  return lines;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "NNN", "NNN text" or "NNN-text" with NNN from 100 to 999.
bool is_reply_line(std::string_view line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '9' && digit(line[1]) && digit(line[2]) &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

int code_of(std::string_view line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

struct Expected {
  enum Kind { incomplete, complete, not_a_reply, too_long } kind = incomplete;
  int code = 0;
  std::vector<std::string_view> lines;
  size_t consumed = 0;
  std::string_view bad_line;
};

Expected expected_reading(std::string_view input) {
  const std::vector<Line> lines = complete_lines(input);
  Expected expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The reply reaches at least this far: past the limit, it is too long whatever the line is.
    if (lines[i].end > smtp::kMaxReplyBytes) return Expected{.kind = Expected::too_long};
    const std::string_view text = lines[i].text;
    const bool reply_line = is_reply_line(text);
    if (i == 0) {
      if (!reply_line) return Expected{.kind = Expected::not_a_reply, .bad_line = text};
      expected.code = code_of(text);
    }
    if (!reply_line || code_of(text) != expected.code) {
      expected.lines.push_back(text);
      continue;
    }
    expected.lines.push_back(text.size() > 3 ? text.substr(4) : std::string_view());
    if (text.size() == 3 || text[3] == ' ') {
      expected.kind = Expected::complete;
      expected.consumed = lines[i].end;
      return expected;
    }
  }
  // The end of the reply needs one more LF at least.
  if (input.size() + 1 > smtp::kMaxReplyBytes) return Expected{.kind = Expected::too_long};
  return Expected{};
}

// ---- Comparison.

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 200)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return text.size() > 200 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

std::string describe(const smtp::ParsedReply& reply) {
  std::string out = "complete " + std::to_string(reply.complete) + ", error " +
                    std::to_string(static_cast<int>(reply.error)) + ", code " + std::to_string(reply.code) +
                    ", consumed " + std::to_string(reply.consumed) + ", bad line \"" + printable(reply.bad_line) +
                    "\", lines:";
  for (const std::string_view line : reply.lines) out += " \"" + printable(line) + "\"";
  return out;
}

bool same(const smtp::ParsedReply& a, const smtp::ParsedReply& b) {
  return a.complete == b.complete && a.error == b.error && a.code == b.code && a.consumed == b.consumed &&
         a.bad_line == b.bad_line && a.lines == b.lines;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check(std::string_view input) {
  const smtp::ParsedReply reply = smtp::parse_reply(input);
  const Expected expected = expected_reading(input);
  const std::string where = "input \"" + printable(input) + "\": " + describe(reply);

  switch (expected.kind) {
    case Expected::incomplete:
      FUZZ_CHECK(!reply.complete && reply.error == smtp::ReplyError::none, where + "; expected: more bytes needed");
      return;
    case Expected::too_long:
      FUZZ_CHECK(!reply.complete && reply.error == smtp::ReplyError::too_long, where + "; expected: too long");
      break;
    case Expected::not_a_reply:
      FUZZ_CHECK(!reply.complete && reply.error == smtp::ReplyError::not_a_reply &&
                     reply.bad_line == expected.bad_line && inside(reply.bad_line, input),
                 where + "; expected: not a reply, \"" + printable(expected.bad_line) + "\"");
      break;
    case Expected::complete:
      FUZZ_CHECK(reply.complete && reply.error == smtp::ReplyError::none && reply.code == expected.code &&
                     reply.consumed == expected.consumed && reply.lines == expected.lines,
                 where + "; expected: code " + std::to_string(expected.code) + ", consumed " +
                     std::to_string(expected.consumed) + ", " + std::to_string(expected.lines.size()) + " lines");
      for (const std::string_view line : reply.lines) FUZZ_CHECK(inside(line, input), where + ": a line not in it");
      break;
  }

  // Decided: more bytes change nothing.
  // (The buffers are kept: allocating 64 KiB twice an input slows the search down.)
  static std::string longer;
  longer.assign(input).append("250 more\r\n");
  const smtp::ParsedReply extended = smtp::parse_reply(longer);
  FUZZ_CHECK(same(extended, reply), where + "; with more bytes: " + describe(extended));
  if (!reply.complete) return;
  const smtp::ParsedReply exact = smtp::parse_reply(input.substr(0, reply.consumed));
  FUZZ_CHECK(same(exact, reply), where + "; cut at its end: " + describe(exact));
  const smtp::ParsedReply short_by_one = smtp::parse_reply(input.substr(0, reply.consumed - 1));
  FUZZ_CHECK(!short_by_one.complete && short_by_one.error == smtp::ReplyError::none,
             where + "; cut one byte short: " + describe(short_by_one));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  check(input);
  if (size == 0) return 0;

  // "250-AAAA...\r\n" and the rest of the input; the first byte sets how far the filled line ends
  // short of the limit.
  const size_t short_of_limit = data[0];
  static std::string filled;
  filled.assign("250-");
  filled.append(smtp::kMaxReplyBytes - short_of_limit - filled.size() - 2, 'A');
  filled += "\r\n";
  filled.append(input.substr(1));
  check(filled);
  return 0;
}
