// The test's own reader of the text format refuses what a scraper would refuse, so that the
// metrics tests cannot pass on malformed text.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using metrics_test::read_exposition;

// A complete histogram of four samples, whose +Inf bucket equals its count of 2. `route` is
// written before `le` here, while the keys looked up below have `le` first.
const std::string kHistogram =
    "# HELP d_seconds Durations.\n"
    "# TYPE d_seconds histogram\n"
    "d_seconds_bucket{route=\"/a\",le=\"0.5\"} 1\n"
    "d_seconds_bucket{route=\"/a\",le=\"+Inf\"} 2\n"
    "d_seconds_sum{route=\"/a\"} 1.25\n"
    "d_seconds_count{route=\"/a\"} 2\n";

TEST(Exposition, ReadsWellFormedTextBySeries) {
  auto read = read_exposition(
      "# HELP c_total Things, with a \\\\ and a \\n.\n"
      "# TYPE c_total counter\n"
      "c_total{b=\"x\\\"y\",a=\"1\"} 3\n"
      "c_total 4 1700000000000\n"
      "# a comment\n"
      "g NaN\n" +
      kHistogram);
  // The lines below reach through `read`, so the test has to end here if the text was refused.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->samples.at("c_total{a=\"1\",b=\"x\\\"y\"}"), 3);
  // The labelled and the bare c_total are two series of one family; the timestamp after the 4
  // leaves no trace in the key or value.
  EXPECT_EQ(read->samples.at("c_total"), 4);
  EXPECT_EQ(read->samples.at("d_seconds_bucket{le=\"0.5\",route=\"/a\"}"), 1);
  EXPECT_EQ(read->samples.at("d_seconds_sum{route=\"/a\"}"), 1.25);
  EXPECT_EQ(read->types.at("d_seconds"), "histogram");
  // Two of c_total, one of g and four of the histogram. The NaN sample is covered only by this
  // count, since NaN never equals itself.
  EXPECT_EQ(read->samples.size(), 7u);
}

// Only the refusal is checked, not its reason. A new text should therefore be well formed apart
// from the one rule it breaks, or it may be refused for something else and prove nothing. The
// hexadecimal case, for example, is a number that strtod alone would accept.
TEST(Exposition, RefusesMalformedText) {
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"no final line end", "a 1"},
      {"name starting with a digit", "1a 1\n"},
      {"no value", "a\n"},
      {"value not a number", "a one\n"},
      {"hexadecimal value", "a 0x10\n"},
      {"two blanks before the value", "a  1\n"},
      {"unquoted label value", "a{b=c} 1\n"},
      {"unknown escape", "a{b=\"\\t\"} 1\n"},
      {"unterminated label value", "a{b=\"c} 1\n"},
      {"labels without comma", "a{b=\"1\" c=\"2\"} 1\n"},
      {"same label twice", "a{b=\"1\",b=\"2\"} 1\n"},
      {"reserved label name", "a{__b=\"1\"} 1\n"},
      {"bad timestamp", "a 1 soon\n"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"second TYPE", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
      {"TYPE after samples", "a 1\n# TYPE a gauge\n"},
      {"family split up", "a 1\nb 1\na{c=\"d\"} 1\n"},
      {"same series twice", "a{c=\"d\"} 1\na{c=\"d\"} 2\n"},
      {"negative counter", "# TYPE a_total counter\na_total -1\n"},
      {"histogram without +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"histogram not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"histogram +Inf differs from count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"histogram without sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
      {"bucket without le", "# TYPE h histogram\nh_bucket 1\nh_sum 1\nh_count 1\n"},
  };
  for (const Case& c : cases) {
    // `why` appears only in the failure output, to tell which text was accepted.
    EXPECT_FALSE(read_exposition(c.text)) << c.why;
  }
}

}  // namespace
