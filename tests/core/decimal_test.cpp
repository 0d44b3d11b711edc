// The checked decimal reader: which signs each rule takes, that nothing but digits passes, and
// where a number beyond the range lands.
#include "platform/core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using platform::decimal::Fault;
using platform::decimal::parse;
using platform::decimal::read;
using platform::decimal::Sign;

// Feeds text to the decimal reader through its two entry points: read, which reports a value
// together with a fault, and parse, which gives an optional. One table of int64_t cases drives
// both with the same sign rule and bounds, so the two have to agree on each row. A second test
// covers uint16_t and int, where the calls name no bounds and the limits of the type itself
// decide.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Decimal, ReadsWholeSignedDigitsWithinTheRange) {
  struct Case {
    std::string_view text;
    Sign sign;
    int64_t least, most;
    // What read reports even on a fault: 0 for malformed text, the nearer bound for a number out
    // of range. Within 1 to 100, "101" gives 100 and "0" gives 1.
    int64_t value;
    Fault fault;
  };
  const Case cases[] = {
      {"0", Sign::none, kMin, kMax, 0, Fault::none},
      {"007", Sign::none, kMin, kMax, 7, Fault::none},
      {"", Sign::plus_or_minus, kMin, kMax, 0, Fault::malformed},
      {"+", Sign::plus_or_minus, kMin, kMax, 0, Fault::malformed},
      {"-", Sign::minus, kMin, kMax, 0, Fault::malformed},
      {"-5", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"+5", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"-5", Sign::minus, kMin, kMax, -5, Fault::none},
      {"-0", Sign::minus, kMin, kMax, 0, Fault::none},
      {"+5", Sign::minus, kMin, kMax, 0, Fault::malformed},
      {"+5", Sign::plus_or_minus, kMin, kMax, 5, Fault::none},
      {"+-5", Sign::plus_or_minus, kMin, kMax, 0, Fault::malformed},
      {"-+5", Sign::plus_or_minus, kMin, kMax, 0, Fault::malformed},
      {"--5", Sign::plus_or_minus, kMin, kMax, 0, Fault::malformed},
      {" 5", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"5 ", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"1.5", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"1e3", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"0x10", Sign::none, kMin, kMax, 0, Fault::malformed},
      {"\xD9\xA1", Sign::none, kMin, kMax, 0, Fault::malformed},  // an Arabic-Indic digit one
      {"9223372036854775807", Sign::none, kMin, kMax, kMax, Fault::none},
      {"9223372036854775808", Sign::none, kMin, kMax, kMax, Fault::out_of_range},
      {"+9223372036854775808", Sign::plus_or_minus, kMin, kMax, kMax, Fault::out_of_range},
      {"99999999999999999999999999", Sign::none, kMin, kMax, kMax, Fault::out_of_range},
      {"-9223372036854775808", Sign::minus, kMin, kMax, kMin, Fault::none},
      {"-9223372036854775809", Sign::minus, kMin, kMax, kMin, Fault::out_of_range},
      {"-99999999999999999999999999", Sign::minus, kMin, kMax, kMin, Fault::out_of_range},
      {"100", Sign::none, 1, 100, 100, Fault::none},
      {"101", Sign::none, 1, 100, 100, Fault::out_of_range},
      {"0", Sign::none, 1, 100, 1, Fault::out_of_range},
      {"-7", Sign::minus, -5, 5, -5, Fault::out_of_range},
  };
  for (const Case& c : cases) {
    const auto reading = read<int64_t>(c.text, c.sign, c.least, c.most);
    EXPECT_EQ(reading.value, c.value) << c.text;
    EXPECT_EQ(reading.fault, c.fault) << c.text;
    const auto parsed = parse<int64_t>(c.text, c.sign, c.least, c.most);
    // parse drops the clamped value: "101" within 1 to 100 is nullopt here, although read holds
    // 100 for it.
    EXPECT_EQ(parsed, c.fault == Fault::none ? std::optional(c.value) : std::nullopt) << c.text;
  }
}

TEST(Decimal, NarrowAndUnsignedTypesKeepTheirOwnRange) {
  EXPECT_EQ(parse<uint16_t>("65535", Sign::none), 65535);
  EXPECT_EQ(parse<uint16_t>("65536", Sign::none), std::nullopt);
  // One past the top lands on 65535 and does not wrap round to 0.
  EXPECT_EQ(read<uint16_t>("65536", Sign::none).value, 65535);
  // For an unsigned type a minus sign is malformed rather than out of range, even under a sign
  // rule that takes it. That holds for "-0" too, though the type could hold its value.
  EXPECT_EQ(read<uint16_t>("-1", Sign::minus).fault, Fault::malformed);
  EXPECT_EQ(read<uint16_t>("-0", Sign::plus_or_minus).fault, Fault::malformed);
  EXPECT_EQ(parse<int>("2147483647", Sign::none), 2147483647);
  EXPECT_EQ(read<int>("2147483648", Sign::none).fault, Fault::out_of_range);
  EXPECT_EQ(read<int>("-2147483649", Sign::minus).value, std::numeric_limits<int>::min());
}

}  // namespace
