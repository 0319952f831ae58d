/*
 * Compares the numbers written by a fixed-capacity text with those of printf, extremes included,
 * and checks that an append beyond the capacity is cut.
 */
#include "platform/text/short_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace text {
namespace {

// Numbers come out as printf writes them ("%0*lld", "%llx").
TEST(ShortTextTest, NumbersAsPrintfWritesThem) {
  const std::vector<long long> values = {0,    7,    42,    -1,        -42,
                                         1900, 2026, 99999, LLONG_MAX, LLONG_MIN};
  for (long long value : values) {
    for (int width : {0, 2, 4}) {
      char expected[64];
      // The width is a minimum that counts the minus sign: -1 at width 4 gives "-001", while 99999
      // stays whole.
      std::snprintf(expected, sizeof expected, "%0*lld", width, value);
      EXPECT_EQ(ShortText<64>().AppendNumber(value, 10, static_cast<size_t>(width)).str(), expected)
          << value << " width " << width;
    }
  }
  for (unsigned long long value : {0ull, 10ull, 0xabcdefull, ~0ull}) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%llx", value);
    EXPECT_EQ(ShortText<64>().AppendNumber(value, 16).str(), expected);
  }
}

TEST(ShortTextTest, AppendsAndCutsAtItsCapacity) {
  ShortText<8> text("abc");
  // Three, two and one characters make six, which leaves room for two more.
  text.Append("de").AppendNumber(7);
  EXPECT_EQ(text.view(), "abcde7");
  text.Append("xyz");  // two of three fit
  EXPECT_EQ(text.view(), "abcde7xy");
  EXPECT_EQ(text.size(), 8u);
  EXPECT_TRUE(ShortText<4>().empty());
}

}  // namespace
}  // namespace text
