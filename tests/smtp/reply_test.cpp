/*
 * Feeds literal byte strings to parse_reply and checks the ParsedReply that comes back. The result
 * has three outcomes: complete with code, lines and the count of bytes used; not yet complete with
 * no error; or refused with an error. Tables of cases cover the first and the last, and growing
 * prefixes of one reply cover the middle.
 */
#include "platform/smtp/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::smtp::kMaxReplyBytes;
using platform::smtp::parse_reply;
using platform::smtp::ParsedReply;
using platform::smtp::ReplyError;

// Copies the parsed lines into a plain vector of strings, so that they compare directly with the
// expected ones.
std::vector<std::string> lines_of(const ParsedReply& reply) {
  return std::vector<std::string>(reply.lines.begin(), reply.lines.end());
}

TEST(SmtpReply, ReadsCompleteReplies) {
  struct Case {
    std::string input;
    int code;
    std::vector<std::string> lines;
    size_t consumed;
  };
  // The last number counts line ends too: "220 relay.test ready" is 20 bytes and its CRLF makes
  // 22. A bare LF also ends a line, and more than one CR before it is dropped from the text but
  // still counted.
  const std::vector<Case> cases = {
      {"220 relay.test ready\r\n", 220, {"relay.test ready"}, 22},
      {"250\r\n", 250, {""}, 5},
      {"250 ok\n", 250, {"ok"}, 7},
      {"250 ok\r\r\n", 250, {"ok"}, 9},
      {"250-relay.test\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", 250, {"relay.test", "8BITMIME", "SMTPUTF8"}, 44},
      // What follows the reply is the next reply's; it is left alone.
      {"354 go ahead\r\n250 ok\r\n", 354, {"go ahead"}, 14},
      // A continuation that is no reply line, or has another code, is text of its own.
      {"250-a\r\nno code here\r\n251-b\r\n250 c\r\n", 250, {"a", "no code here", "251-b", "c"}, 35},
      {"550-5.1.1 no such user\r\n550 5.1.1 see the manual\r\n",
       550,
       {"5.1.1 no such user", "5.1.1 see the manual"},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ParsedReply reply = parse_reply(c.input);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.error, ReplyError::none);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(lines_of(reply), c.lines);
    EXPECT_EQ(reply.consumed, c.consumed);
  }
}

// Reads split a reply anywhere: every part short of its end asks for more, none is judged early.
TEST(SmtpReply, EveryPrefixOfAReplyIsIncomplete) {
  const std::string reply = "250-relay.test greets you\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n";
  // Starts at the empty input and stops one byte short of the whole, so it also cuts between a CR
  // and its LF and right after a continuation line.
  for (size_t length = 0; length < reply.size(); ++length) {
    const ParsedReply parsed = parse_reply(std::string_view(reply).substr(0, length));
    EXPECT_FALSE(parsed.complete) << length;
    EXPECT_EQ(parsed.error, ReplyError::none) << length;
  }
  EXPECT_TRUE(parse_reply(reply).complete);
  EXPECT_FALSE(parse_reply("hello").complete);  // not judged before its line end
  EXPECT_EQ(parse_reply("hello").error, ReplyError::none);
}

TEST(SmtpReply, RefusesWhatIsNoReply) {
  struct Case {
    std::string input;
    std::string bad_line;
  };
  // In order: a letter in the code, a code below the range, a wrong separator after the code, too
  // few digits, and an empty line.
  const std::vector<Case> cases = {
      {"hello there\r\n", "hello there"},
      {"2x0 ok\n", "2x0 ok"},
      {"099 too low\r\n", "099 too low"},
      {"250x\r\n", "250x"},
      {"25\r\n", "25"},
      {"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ParsedReply reply = parse_reply(c.input);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(reply.error, ReplyError::not_a_reply);
    EXPECT_EQ(reply.bad_line, c.bad_line);
  }
}

TEST(SmtpReply, RefusesRepliesOverTheLimitAsSoonAsTheyShowIt) {
  const std::string head = "250 ";
  // 4 bytes of head, the limit less 6 of text and 2 of line end add up to the limit itself.
  const std::string exactly_the_limit = head + std::string(kMaxReplyBytes - head.size() - 2, 'A') + "\r\n";
  EXPECT_TRUE(parse_reply(exactly_the_limit).complete);
  // Bytes of a following reply do not count towards the limit.
  EXPECT_EQ(parse_reply(exactly_the_limit + "250 next\r\n").consumed, kMaxReplyBytes);

  const std::string one_over = head + std::string(kMaxReplyBytes - head.size() - 1, 'A') + "\r\n";
  EXPECT_EQ(parse_reply(one_over).error, ReplyError::too_long);

  // Without a line end: still open at one byte short of the limit, refused at the limit.
  EXPECT_EQ(parse_reply(std::string(kMaxReplyBytes - 1, 'A')).error, ReplyError::none);
  EXPECT_EQ(parse_reply(std::string(kMaxReplyBytes, 'A')).error, ReplyError::too_long);

  // Continuation lines only, each short: the limit holds for the reply as a whole, not for a line.
  std::string endless;
  while (endless.size() < kMaxReplyBytes) endless += "250-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
  EXPECT_EQ(parse_reply(endless).error, ReplyError::too_long);
  EXPECT_FALSE(parse_reply(endless).complete);
}

}  // namespace
