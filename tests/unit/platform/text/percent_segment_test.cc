/*
 * Checks by table that a slash, a space, a percent sign and non-ASCII bytes become percent signs
 * with two capital hex digits, keeping a name within one path segment.
 */
#include "gtest/gtest.h"
#include "platform/text/percent.h"

namespace {

TEST(PercentTest, EncodeSegment) {
  struct Row {
    std::string name, expected;
  } rows[] = {
      {"a-b_c.~txt", "a-b_c.~txt"}, {"a b.png", "a%20b.png"},    {"a/b", "a%2Fb"},
      {"%#?&+", "%25%23%3F%26%2B"}, {"图.png", "%E5%9B%BE.png"}, {std::string("\xff", 1), "%FF"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(text::PercentEncodeSegment(row.name), row.expected) << row.name;
}

}  // namespace
