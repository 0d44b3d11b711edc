// The validator's rules and check text: Unicode white space, the e-mail address form, and the
// linear-time match on a crafted address.
#include "platform/web/validator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::web::Validator;

TEST(Required, TextPassesWhenSomethingRemainsAfterTrimmingUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {"", false},
           {" ", false},
           {"\t\n\v\f\r ", false},
           {"\u00a0\u2003\u3000\u2028\u2029\u202f\u205f\u1680\u0085", false},
           {"\u200b", true},  // zero width space is not white space
           {"\ufeff", true},
           {" a ", true},
           {"\u3000x\u3000", true},
           {"\xff", true},  // not UTF-8, so not white space
           {"\xc2", true},
           // U+0000 has no place in a text column, so a text holding it is as good as none.
           {std::string("\0", 1), false},
           {std::string("a\0b", 3), false},
       }) {
    Validator validator;
    validator.required("Field", c.text);
    EXPECT_EQ(validator.failures().empty(), c.passes) << c.text;
  }
}

TEST(Required, IntegerPassesWhenNotZeroAndWithinThe32BitsOfAColumn) {
  struct Case {
    int64_t number;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {0, false},
           {-1, true},
           {5, true},
           {2147483647, true},
           {-2147483648, true},
           {2147483648, false},
           {-2147483649, false},
           {4294967296, false},  // 0 in the low 32 bits
           {4294967301, false},  // 5 in the low 32 bits
           {INT64_MAX, false},
           {INT64_MIN, false},
       }) {
    Validator validator;
    validator.required("Salary", c.number);
    EXPECT_EQ(validator.check_text(), c.passes ? "" : "Salary Can not be empty") << c.number;
  }
}

TEST(Required, TextLongerThanItsLimitFailsLikeAnEmptyOne) {
  struct Case {
    std::string text;
    size_t limit;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(64, '1'), 64, true},
           {std::string(65, '1'), 64, false},
           {std::string(3000, '1'), 64, false},
           {"\u00e9\u00e9\u00e9", 3, true},  // characters, not bytes: six bytes
           {"\u00e9\u00e9\u00e9\u00e9", 3, false},
           {"\xff\xff\xff", 3, true},  // a byte that is not UTF-8 is one character
           {"\xff\xff\xff\xff", 3, false},
           {std::string(100'000, 'x'), Validator::kAnyLength, true},
       }) {
    Validator validator;
    validator.required("Nik", c.text, c.limit);
    EXPECT_EQ(validator.check_text(), c.passes ? "" : "Nik Can not be empty") << c.text.size() << " bytes";
  }
}

TEST(TrimUnicodeSpace, KeepsInnerSpaceAndInvalidBytes) {
  using platform::web::trim_unicode_space;
  EXPECT_EQ(trim_unicode_space("\u00a0 a b\u2003"), "a b");
  // The leading blank goes, but E2 80 stays: it is only the first two bytes of a three-byte
  // character such as U+2028, which the next check completes with A8 and expects to be trimmed.
  EXPECT_EQ(trim_unicode_space(" \xe2\x80"), "\xe2\x80");
  EXPECT_EQ(trim_unicode_space("\xe2\x80\xa8"), "");
  // A0 equals the code point of the no-break space, whose UTF-8 form is C2 A0, so trimming must
  // decode whole sequences from the end rather than compare single bytes.
  EXPECT_EQ(trim_unicode_space("x\xa0"), "x\xa0");  // a lone continuation byte is no space
}

TEST(Email, MatchesTheWholeTextOnly) {
  struct Case {
    std::string address;
    bool valid;
  };
  // The host needs at least two labels, and a hyphen may stand inside a label but not at either
  // edge. Surrounding blanks and a final newline fail because the address is not trimmed before
  // matching.
  for (const Case& c : std::vector<Case>{
           {"user@example.com", true},
           {"first.last+tag@mail.example.co.id", true},
           {"a!#$%&'*+/=?^_`{|}~-@x.y", true},
           {"under_score@host_name.com", true},
           {"a@b-c.d", true},
           {"x@1.2", true},
           {"user@localhost", false},
           {"user@example.", false},
           {"user@-example.com", false},
           {"user@example-.com", false},
           {"user@example.-com", false},
           {"user@example._com", false},
           {".user@example.com", false},
           {"user.@example.com", false},
           {"us..er@example.com", false},
           {"user example@example.com", false},
           {" user@example.com", false},
           {"user@example.com ", false},
           {"user@example.com\n", false},
           {"user@@example.com", false},
           {"usér@example.com", false},
           {"user@exämple.com", false},
           {"", false},
       }) {
    Validator validator;
    validator.email("Email", c.address);
    EXPECT_EQ(validator.failures().empty(), c.valid) << c.address;
  }
}

TEST(Email, CraftedLongAddressIsCheckedInLinearTime) {
  // Many short labels and a trap at the end: a backtracking engine takes exponential time here.
  std::string address = "a@";
  while (address.size() < 100'000) address += "a-a.";
  // The loop stops at 100,002 bytes, after 25,000 labels. This hyphen then opens the last label,
  // so the mismatch shows only at the very end.
  address += "-";
  Validator validator;
  validator.email("Email", address);
  EXPECT_EQ(validator.check_text(), "Email Must be a valid email address");

  std::string local(100'000, 'a');
  // The exclamation mark is allowed in the local part, so the match fails only at the second at
  // sign, after the whole long run.
  local += "!";
  Validator second;
  second.email("Email", local + "@@");
  EXPECT_EQ(second.failures().size(), 1u);
}

TEST(CheckText, FirstFailureInRuleOrderWithOneBlank) {
  Validator validator;
  validator.required("Nik", "ok");
  validator.required("Email", "   ");
  validator.email("Email", "   ");
  validator.required("Salary", int64_t{0});
  // Stops the test here on a wrong count, since the index below would otherwise read past the end.
  // Nik passes and adds nothing; Email fails both rules and Salary one.
  ASSERT_EQ(validator.failures().size(), 3u);
  EXPECT_EQ(validator.failures()[1].message, "Must be a valid email address");
  EXPECT_EQ(validator.check_text(), "Email Can not be empty");
  // With no failures the check text is empty.
  EXPECT_EQ(Validator{}.check_text(), "");
}

}  // namespace
