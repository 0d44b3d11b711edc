// UTF-8 steps and Go-style quoting shared by the json, cli and amqp modules.
#include "platform/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::text::append_utf8;
using platform::text::decode_utf8;
using platform::text::for_log;
using platform::text::go_quoted;
using platform::text::mask_email_addresses;

// Covers two kinds of text helpers: decode_utf8 and append_utf8, which handle one rune at a time,
// and go_quoted, for_log and mask_email_addresses, which rewrite whole strings. A broken sequence
// is reported as U+FFFD with size 1, so a caller that adds the size to its offset moves on by a
// single byte and meets the next one afresh. The tables give raw bytes as hex escapes, which keeps
// broken input exact.
TEST(DecodeUtf8, TakesWellFormedRunesAndRejectsBrokenOnesByteByByte) {
  struct Case {
    std::string bytes;
    char32_t value;  // U+FFFD for a broken sequence
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", 0x41, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},  // a continuation byte alone
      {"\xff", 0xFFFD, 1, false},
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1, false},          // overlong DEL
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong four-byte form
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},  // cut short at the end of the text
      {"\xf0\x9f\x98", 0xFFFD, 1, false},
      {"\xc3(", 0xFFFD, 1, false},  // the second byte is no continuation
      {"\xe2\x28\xa1", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const auto rune = decode_utf8(c.bytes, 0);
    EXPECT_EQ(uint32_t{rune.value}, uint32_t{c.value}) << testing::PrintToString(c.bytes);
    EXPECT_EQ(rune.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(rune.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeUtf8, ReadsAtAnOffsetAndStopsAtTheEndOfTheText) {
  // An "a" at 0, a two-byte rune at 1, and at 3 the first two bytes of a three-byte one.
  const std::string text = "a\xc3\xa9\xe2\x82";
  EXPECT_EQ(uint32_t{decode_utf8(text, 1).value}, 0xE9u);
  EXPECT_EQ(decode_utf8(text, 1).size, 2u);
  EXPECT_FALSE(decode_utf8(text, 3).valid);  // the rest holds only two of three bytes
  // The view ends between the two bytes of the rune. The second byte is still there in memory, so
  // this fails if the decoder looks past the length of the view.
  EXPECT_FALSE(decode_utf8(std::string_view(text).substr(0, 2), 1).valid);
}

TEST(AppendUtf8, EncodesEveryLengthSoThatDecodingGivesTheRuneBack) {
  // The values stand on both sides of each change in length, such as 0x7FF with two bytes and
  // 0x800 with three. U+FFFD is also what broken input gives, so a real one must be told apart by
  // valid and by its size of 3.
  for (const char32_t rune : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    append_utf8(bytes, rune);
    const auto decoded = decode_utf8(bytes, 0);
    EXPECT_TRUE(decoded.valid) << uint32_t{rune};
    EXPECT_EQ(uint32_t{decoded.value}, uint32_t{rune});
    EXPECT_EQ(decoded.size, bytes.size());
  }
  // A round trip would also pass if both functions shared a mistake, so one encoding is checked
  // against its known bytes.
  std::string euro;
  append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xe2\x82\xac");
}

TEST(GoQuoted, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\t\r\x01\x7f", "\"\\t\\r\\x01\\x7f\""},
      {std::string("\0\x1b", 2), "\"\\x00\\x1b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff"
       "a",
       "\"\\xffa\""},                                                     // a stray byte is escaped
      {"bad \xff\xc3", "\"bad \\xff\\xc3\""},                             // so is each byte of a cut sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                            // and of an encoded surrogate
      {"\xc2\x85", "\"\\u0085\""},                                        // a C1 control
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u2028\\ufeff\""},  // spaces, separators, BOM
      {"\xc2\xad\xe2\x80\x8b\xe3\x80\x80", "\"\\u00ad\\u200b\\u3000\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(go_quoted(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace

TEST(ForLog, EscapesWhatCouldStartALineAndCutsLongValues) {
  struct Case {
    std::string value;
    size_t limit;
    std::string logged;
  };
  // Unlike go_quoted, this adds no quotes around the value and leaves quotes and backslashes
  // inside it alone. The limit counts bytes: in the five bytes of "ab\xc3\xa9z" a limit of 3 falls
  // inside the two-byte rune, so the cut moves back to 2 and 3 bytes are left over. A value of
  // exactly the limit stays whole.
  const Case cases[] = {
      {"{\"Nik\":\"1\"}", 2048, "{\"Nik\":\"1\"}"},
      {"a\nb\r\n2026/01/01 Stopped", 2048, "a\\nb\\r\\n2026/01/01 Stopped"},
      {std::string("nul\0bell\a", 9), 2048, "nul\\u0000bell\\u0007"},
      {"tab\there\x7f", 2048, "tab\\there\\u007f"},
      {"next line \xc2\x85 separator \xe2\x80\xa8", 2048, "next line \\u0085 separator \\u2028"},
      {"caf\xc3\xa9 \\n stays", 2048, "caf\xc3\xa9 \\n stays"},
      {"broken \xff byte", 2048, "broken \xef\xbf\xbd byte"},
      {"abcdef", 4, "abcd…(2 more bytes)"},
      {"ab\xc3\xa9z", 3, "ab…(3 more bytes)"},  // the two-byte rune is not split
      {"abcd", 4, "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(for_log(c.value, c.limit), c.logged) << c.value;
  // Without a limit argument 2048 applies, which leaves 300000 - 2048 = 297952 bytes.
  EXPECT_EQ(for_log(std::string(300'000, 'x')).size(), 2048 + std::string("…(297952 more bytes)").size());
}

TEST(MaskEmailAddresses, KeepsTheFirstCharacterOfEachLocalPartAndTheDomain) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // The stars are three whatever they replace, so the length of the local part does not show: "a"
  // and "ana.maria" both become "a***". In a quoted local part the quotes stay and the first
  // character inside them is kept. An "@" counts only with a local part before it and a domain
  // right behind it, which is why "x@@y" and "ana@ example.com" stay as they are.
  const Case cases[] = {
      {"550 5.1.1 <ana.maria@example.com>: Recipient address rejected",
       "550 5.1.1 <a***@example.com>: Recipient address rejected"},
      {"ana@example.com", "a***@example.com"},
      {"to ana@x.id and budi+tag@mail.example.co.id.", "to a***@x.id and b***@mail.example.co.id."},
      {"RCPT TO:<a@b>", "RCPT TO:<a***@b>"},
      {"\"ana maria\"@example.com", "\"a***\"@example.com"},
      {"\xc3\xa9lise@example.com", "\xc3\xa9***@example.com"},  // a whole character is kept
      {"ana@example.com@evil", "a***@example.com@evil"},
      // Nothing that is no address changes.
      {"421 4.3.2 Service not available", "421 4.3.2 Service not available"},
      {"@example.com", "@example.com"},
      {"ana@", "ana@"},
      {"ana@ example.com", "ana@ example.com"},
      {"x@@y", "x@@y"},
      {"\"\"@example.com", "\"\"@example.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_email_addresses(c.text), c.masked) << c.text;
}
