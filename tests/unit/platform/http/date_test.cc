/*
 * Checks both directions between time_t and HTTP date text: exact output for known seconds, then
 * formatted text parsed back to the same number, then a table of texts that must parse or give
 * nullopt.
 */
#include "platform/http/date.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace http {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(HttpDate(0).str(), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777).str(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(1709164800).str(), "Thu, 29 Feb 2024 00:00:00 GMT");
}

TEST(HttpDateTest, RoundTrips) {
  // 951782400 is 29 February 2000, a leap day in a century year, and 4102444799 is the last second
  // of 2099, past what a signed 32-bit count can hold.
  for (time_t t :
       {time_t{0}, time_t{784111777}, time_t{951782400}, time_t{1700000000}, time_t{4102444799}}) {
    EXPECT_EQ(ParseHttpDate(HttpDate(t).str()), t) << HttpDate(t).str();
  }
}

struct DateRow {
  std::string input;
  std::optional<time_t> expected;
};

TEST(HttpDateTest, ParsesThreeFormsAndNothingElse) {
  // The two-digit years 94 and 24 read as 1994 and 2024. In the form without a zone the day is
  // padded to two columns, so "Nov  6" parses and "Nov 6" does not.
  const std::vector<DateRow> rows = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu Feb 29 00:00:00 2024", 1709164800},
      {"Monday, 01-Jan-24 00:00:00 GMT", 1704067200},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const DateRow& row : rows) {
    EXPECT_EQ(ParseHttpDate(row.input), row.expected) << row.input;
  }
}

}  // namespace
}  // namespace http
