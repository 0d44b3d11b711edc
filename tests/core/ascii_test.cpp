// The ASCII helpers: hex digits, case folding that leaves every byte beyond A-Z and a-z alone,
// and trimming by a given set of bytes.
#include "platform/core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ascii = platform::ascii;

TEST(Ascii, HexValueOfEachDigitAndOfTheBytesAroundThem) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},   {'a', 10},    {'f', 15},   {'A', 10}, {'F', 15},
                                        {'/', -1}, {':', -1},  {'@', -1},    {'G', -1},   {'`', -1}, {'g', -1},
                                        {' ', -1}, {'\0', -1}, {'\xB0', -1}, {'\xE6', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(ascii::hex_value(c), value) << int{c};
}

TEST(Ascii, FoldsOnlyAsciiLettersWhateverTheBytesAround) {
  // "@[`{" sit next to the letters; 0xC0-0xDE are upper-case letters in Latin-1 locales; the rest
  // is UTF-8 ("É", "ß", "İ").
  const std::string text = std::string("MiXeD 09 @[`{ ") + "\xC0\xC9\xDE \xC3\x89\xC3\x9F\xC4\xB0";
  EXPECT_EQ(ascii::lower(text), std::string("mixed 09 @[`{ ") + "\xC0\xC9\xDE \xC3\x89\xC3\x9F\xC4\xB0");
  EXPECT_EQ(ascii::upper(text), std::string("MIXED 09 @[`{ ") + "\xC0\xC9\xDE \xC3\x89\xC3\x9F\xC4\xB0");
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter) continue;
    EXPECT_EQ(ascii::lower(c), c) << byte;
    EXPECT_EQ(ascii::upper(c), c) << byte;
  }
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"Bearer ", "bearer ", true},
      {"amqps", "amqp", false},
      {"@[", "`{", false},              // one bit apart, as letters of either case are
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": no folding beyond ASCII
      {"k", "\xE2\x84\xAA", false},     // the Kelvin sign
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, TrimsTheGivenBytesAtTheEnds) {
  struct Case {
    std::string_view text, characters, trimmed, trimmed_end;
  };
  const Case cases[] = {
      {"  a b \t", ascii::kWhitespace, "a b", "  a b"},
      {"\t\n\v\f\r x \r\n", ascii::kWhitespace, "x", "\t\n\v\f\r x"},
      {" \t \n", ascii::kWhitespace, "", ""},
      {"", ascii::kWhitespace, "", ""},
      {" \ta\t ", ascii::kBlanks, "a", " \ta"},
      {"\na\n", ascii::kBlanks, "\na\n", "\na\n"},  // a line break is no blank
      {"\xC2\xA0"
       "a",
       ascii::kWhitespace,
       "\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},  // nor is a no-break space
      {"//a/b//", "/", "a/b", "//a/b"},
      {"error text\n \n", "\n ", "error text", "error text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::trim(c.text, c.characters), c.trimmed) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(ascii::trim_end(c.text, c.characters), c.trimmed_end) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
