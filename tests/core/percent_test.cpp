// Percent-decoding under each rule: bad escapes kept, bad escapes refused, and a query's form
// encoding with "+" for a blank.
#include "platform/core/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace percent = platform::percent;

// Runs the same texts through three percent decoders, then checks escape_at, which tells whether a
// whole escape starts at a given index. In these cases the tolerant and the form decoder keep a
// bad escape as it stands and go on behind it, while the strict one gives no text at all.
TEST(Percent, DecodesEscapesAndTreatsBadOnesByTheRule) {
  struct Case {
    std::string text;
    std::string kept;                   // decode_keeping_bad_escapes
    std::optional<std::string> strict;  // decode_strict
    std::string form;                   // decode_form
  };
  // In "%%41" the first "%" is kept alone, since "%4" is not two hex digits. Decoding resumes at
  // the very next byte, finds "%41" there and so gives "%A".
  const Case cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"%41%62", "Ab", "Ab", "Ab"},
      {"%2f%2F", "//", "//", "//"},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')},
      {"%ff%C3%A9", "\xff\xC3\xA9", "\xff\xC3\xA9", "\xff\xC3\xA9"},
      {"%", "%", std::nullopt, "%"},
      {"100%", "100%", std::nullopt, "100%"},
      {"%4", "%4", std::nullopt, "%4"},
      {"%zz", "%zz", std::nullopt, "%zz"},
      {"%4x%41", "%4xA", std::nullopt, "%4xA"},
      {"%%41", "%A", std::nullopt, "%A"},
      {"%2541", "%41", "%41", "%41"},  // decoded once only
      {"a+b", "a+b", "a+b", "a b"},
      {"%2B+", "++", "++", "+ "},  // an escaped "+" stays a "+"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent::decode_keeping_bad_escapes(c.text), c.kept) << c.text;
    EXPECT_EQ(percent::decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(percent::decode_form(c.text), c.form) << c.text;
  }
}

TEST(Percent, EscapeAtNeedsTwoHexDigitsWithinTheText) {
  EXPECT_TRUE(percent::escape_at("%41", 0));
  EXPECT_TRUE(percent::escape_at("a%fF", 1));
  // The index has to point at the "%" itself; an escape one byte further on does not count.
  EXPECT_FALSE(percent::escape_at("a%41", 0));
  EXPECT_FALSE(percent::escape_at("%4", 0));
  EXPECT_FALSE(percent::escape_at("%g1", 0));
  EXPECT_FALSE(percent::escape_at("x%4", 1));
}

}  // namespace
