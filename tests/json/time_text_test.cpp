// The RFC 3339 texts shared by the JSON writer and reader and the other modules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace {

using platform::Time;
using platform::json::format_time;
using platform::json::parse_time;

// Parses each text, compares it with a Time built from civil fields, then formats it back. The
// last column differs from the first where several spellings mean one time: ".100-07:00" returns
// as ".1-07:00", and both "+00:00" and "-00:00" return as "Z".
TEST(TimeText, AcceptedTextsAndWhatTheyMean) {
  struct Case {
    std::string text;
    Time expected;
    std::string written;  // format_time of the parsed time
  };
  // The fields are the wall clock at `offset`, which counts seconds east of UTC: 5 * 3600 + 45 *
  // 60 is +05:45.
  const auto at = [](int64_t y, int mo, int d, int h, int mi, int s, int ns, int32_t offset) {
    return Time::from_civil({y, mo, d, h, mi, s, ns}, offset);
  };
  const std::vector<Case> cases = {
      {"2006-01-02T15:04:05Z", at(2006, 1, 2, 15, 4, 5, 0, 0), "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", at(2006, 1, 2, 15, 4, 5, 500'000'000, 0), "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000000001Z", at(2006, 1, 2, 15, 4, 5, 1, 0), "2006-01-02T15:04:05.000000001Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2006-01-02T15:04:05.1234567899999Z", at(2006, 1, 2, 15, 4, 5, 123'456'789, 0),
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.100-07:00", at(2006, 1, 2, 15, 4, 5, 100'000'000, -7 * 3600),
       "2006-01-02T15:04:05.1-07:00"},
      {"2006-01-02T15:04:05+05:45", at(2006, 1, 2, 15, 4, 5, 0, 5 * 3600 + 45 * 60), "2006-01-02T15:04:05+05:45"},
      {"2006-01-02T15:04:05+00:00", at(2006, 1, 2, 15, 4, 5, 0, 0), "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", at(2006, 1, 2, 15, 4, 5, 0, 0), "2006-01-02T15:04:05Z"},
      {"0001-01-01T00:00:00Z", Time{}, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", at(9999, 12, 31, 23, 59, 59, 999'999'999, 86340),
       "9999-12-31T23:59:59.999999999+23:59"},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0, 0, 0), "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0, 0, 0), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const std::optional<Time> parsed = parse_time(c.text);
    // ASSERT, not EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // Checked on its own, so the test does not depend on whether Time's == looks at the offset.
    EXPECT_EQ(parsed->offset_seconds, c.expected.offset_seconds) << c.text;
    EXPECT_EQ(format_time(*parsed), c.written) << c.text;
  }
}

// Near misses of a valid text pin the rules down: fixed digit counts, upper-case T and Z, field
// ranges, real calendar days, and nothing before or after. 1900 is divisible by 100 but not by
// 400, so it has no 29 February, while 2000 has one and is accepted above.
TEST(TimeText, RejectedTexts) {
  const std::vector<std::string> texts = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",   // no zone
      "2006-01-02t15:04:05Z",  // lower-case t
      "2006-01-02T15:04:05z",  // lower-case z
      "2006-01-02 15:04:05Z",
      "2006-1-02T15:04:05Z",
      "2006-01-2T15:04:05Z",
      "2006-01-02T5:04:05Z",
      "+2006-01-02T15:04:05Z",
      "12006-01-02T15:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-02-29T15:04:05Z",  // not a leap year
      "1900-02-29T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",  // no leap seconds
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05,5Z",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05 +07:00",
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05ZZ",
      "2006-01-02T15:04:05UTC",
      "20a6-01-02T15:04:05Z",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(parse_time(text).has_value()) << text;
  }
}

TEST(TimeText, UnwritableTimes) {
  EXPECT_FALSE(format_time(Time::from_civil({10000, 1, 1, 0, 0, 0, 0})).has_value());
  EXPECT_FALSE(format_time(Time::from_civil({-1, 12, 31, 23, 59, 59, 0})).has_value());
  // Adding the offset to this second count would overflow int64_t, so the time has to be refused
  // and not wrapped into some valid year.
  EXPECT_FALSE(format_time(Time{INT64_MIN, 0, -3600}).has_value());
  // The wall clock alone would be writable here (1969-12-31T00:00:00); the zone hour of 24 is what
  // rules it out.
  EXPECT_FALSE(format_time(Time{0, 0, -24 * 3600}).has_value());
  EXPECT_EQ(format_time(Time::from_civil({9999, 12, 31, 23, 59, 59, 999'999'999})), "9999-12-31T23:59:59.999999999Z");
  // An offset with seconds is shown in whole minutes, cut toward zero.
  EXPECT_EQ(format_time(Time{0, 0, -30}), "1969-12-31T23:59:30+00:00");
  // The wall clock uses the full offset of 10859 seconds and reads 03:00:59, while the zone text
  // drops the 59 seconds. Seconds count from 1970 here, although a default Time{} is year 1.
  EXPECT_EQ(format_time(Time{0, 0, 3 * 3600 + 59}), "1970-01-01T03:00:59+03:00");
}

}  // namespace
