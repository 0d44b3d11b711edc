// The page parameters of the list routes and the link to the next page.
#include "controllers/pages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using controllers::next_page_link;
using controllers::Page;
using controllers::parse_page;

// Runs tables of request targets through the page parser and the link builder, without a database
// or a router. Accepted targets must give the exact limit and after, and refused ones the exact
// error text. The last test joins the two functions: a link that was built must parse back into
// the page it stands for.
constexpr std::string_view kBadLimit = "limit must be a whole number from 1 to 10000";
constexpr std::string_view kBadAfter = "after must be a whole number from 0 to 9223372036854775807";

TEST(Pages, TargetsThatAskForAPage) {
  struct Case {
    std::string target;
    Page page;
  };
  // An absent parameter stays without a value instead of getting a default. Names are matched with
  // case, so Limit=abc does no harm. %6C is 'l' and %32 is '2', which makes the decoded example
  // limit=50 and after=12. The fragment is cut off first; otherwise "5#after=abc" would be a bad
  // limit.
  const std::vector<Case> cases = {
      {"/konsumen/", {}},
      {"/konsumen/?", {}},
      {"/konsumen/?limit=50", {50, std::nullopt}},
      {"/konsumen/?after=120", {std::nullopt, 120}},
      {"/transaksi/?limit=50&after=120", {50, 120}},
      {"/transaksi/?after=120&limit=50", {50, 120}},
      {"/transaksi/konsumen/7?limit=1&after=0", {1, 0}},
      {"/x?limit=10000", {10000, std::nullopt}},
      {"/x?limit=007&after=0009", {7, 9}},
      {"/x?after=9223372036854775807", {std::nullopt, 9223372036854775807}},
      // Unknown parameters, also ones that only look alike, are ignored, as are empty pieces.
      {"/x?sort=id&limit=5&Limit=abc&limit_=x&&after=3&", {5, 3}},
      {"/x?foo&bar=&=1", {}},
      // Percent-decoding of names and values.
      {"/x?%6Cimit=%35%30&after=1%32", {50, 12}},
      {"/x?limit=5#after=abc", {5, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto page = parse_page(c.target);
    // The page may be read only after a successful parse, so a failure has to end the test here.
    ASSERT_TRUE(page.ok()) << c.target << ": " << page.error();
    EXPECT_EQ(*page, c.page) << c.target;
  }
}

TEST(Pages, BadValuesNameTheirParameter) {
  struct Case {
    std::string target;
    // A view is enough, since the texts are constants and literals that live as long as the
    // program.
    std::string_view text;
  };
  // Values are judged after decoding: %2D5 is "-5" and %2B5 is "+5", and a sign is refused either
  // way. A name without '=' counts as an empty value. Names are decoded before repeats are looked
  // for, so %61fter is a second after.
  const std::vector<Case> cases = {
      {"/x?limit=0", kBadLimit},
      {"/x?limit=10001", kBadLimit},
      {"/x?limit=-5", kBadLimit},
      {"/x?limit=%2D5", kBadLimit},
      {"/x?limit=+5", kBadLimit},  // '+' is a blank in a query
      {"/x?limit=%2B5", kBadLimit},
      {"/x?limit=5.0", kBadLimit},
      {"/x?limit=1e3", kBadLimit},
      {"/x?limit=ten", kBadLimit},
      {"/x?limit=", kBadLimit},
      {"/x?limit", kBadLimit},
      {"/x?limit=5%", kBadLimit},
      {"/x?limit=%zz", kBadLimit},
      {"/x?limit=99999999999999999999", kBadLimit},
      {"/x?limit=%EF%BC%95", kBadLimit},  // a full-width digit five
      {"/x?after=-1", kBadAfter},
      {"/x?after=abc", kBadAfter},
      {"/x?after=", kBadAfter},
      {"/x?after=9223372036854775808", kBadAfter},
      {"/x?after=1%200", kBadAfter},
      {"/x?limit=5&limit=5", "limit must be given only once"},
      {"/x?after=1&limit=2&%61fter=3", "after must be given only once"},
      // The first bad parameter decides.
      {"/x?after=x&limit=0", kBadAfter},
      {"/x?limit=0&after=x", kBadLimit},
  };
  for (const Case& c : cases) {
    const auto page = parse_page(c.target);
    ASSERT_FALSE(page.ok()) << c.target;
    EXPECT_EQ(page.error(), c.text) << c.target;
  }
}

// Limit and last id come from the arguments, not from the old query, so the builder also works for
// a target that has no query.
TEST(Pages, NextPageLinkKeepsThePathAndDropsTheQuery) {
  struct Case {
    std::string target;
    int64_t limit;
    int64_t last_id;
    std::string link;
  };
  // A valid escape such as %37 is kept and not escaped again, while the '%' of "%/" or "%zz"
  // starts no escape and becomes %25. Escaping goes byte by byte, so the two bytes c3 a9 give
  // %C3%A9. A fragment is dropped like the query.
  const std::vector<Case> cases = {
      {"/konsumen/", 50, 120, R"(</konsumen/?limit=50&after=120>; rel="next")"},
      {"/konsumen/?limit=50&after=70&sort=id", 50, 120, R"(</konsumen/?limit=50&after=120>; rel="next")"},
      {"/transaksi/konsumen/7?limit=2", 2, 9223372036854775807,
       R"(</transaksi/konsumen/7?limit=2&after=9223372036854775807>; rel="next")"},
      {"/transaksidetails/%37?limit=1", 1, 3, R"(</transaksidetails/%37?limit=1&after=3>; rel="next")"},
      // Bytes that may not stand in a URI (or would end the link early) are escaped.
      {"/a b/<x>\"\r\n\xc3\xa9%/%zz?limit=1", 1, 1,
       R"(</a%20b/%3Cx%3E%22%0D%0A%C3%A9%25/%25zz?limit=1&after=1>; rel="next")"},
      {"/a#frag", 3, 4, R"(</a?limit=3&after=4>; rel="next")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_page_link(c.target, c.limit, c.last_id), c.link) << c.target;
  }
}

TEST(Pages, NextPageLinkReadsBackAsTheNextPage) {
  // The old after=3 must give way to 99; if both stayed in the link, the parser would refuse it as
  // given twice.
  const std::string link = next_page_link("/transaksi/?limit=25&after=3", 25, 99);
  const std::string target = link.substr(1, link.find('>') - 1);
  const auto page = parse_page(target);
  ASSERT_TRUE(page.ok()) << page.error();
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*page, (Page{25, 99}));
}

}  // namespace
