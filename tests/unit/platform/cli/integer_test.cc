/*
 * Pins down which texts count as integers on the command line. IsIntegerText judges the form
 * alone, while ParseInteger also needs the value to fit a long long, so the tables check both
 * functions side by side. DecimalDigitValue, tested on single code points, gives a digit's value
 * in any of several scripts, or -1.
 */
#include "platform/cli/integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

struct IntegerRow {
  std::string input;
  std::optional<long long> expected;
};

// White space may surround the number, one sign may stand before it, and single underscores may
// stand between digits. Scripts may mix because digits count by value: full-width 8, an underscore
// and full-width 0 give 8 * 10 + 0 = 80.
TEST(ParseIntegerTest, ReadsWholeDecimalNumbers) {
  const IntegerRow rows[] = {
      {"8001", 8001},
      {"0", 0},
      {"+8001", 8001},
      {"-5", -5},
      {"-0", 0},
      {"0080", 80},
      {"000", 0},
      {" 8001 ", 8001},
      {"\t8001\n", 8001},
      {"\r\v\f8001", 8001},
      {"\u30008001\u3000", 8001},         // ideographic space
      {"\u00A0\u2003 8001\u2029", 8001},  // no-break space, em space, paragraph separator
      {"\x1c"
       "8001\x1f",
       8001},  // information separators
      {"8_001", 8001},
      {"1_2_3", 123},
      {"-1_000", -1000},
      {"\uFF18\uFF10\uFF10\uFF11", 8001},  // full-width digits
      {"\uFF18_\uFF10", 80},
      {"-\uFF18", -8},
      {"\u0668\u0660\u0660\u0661", 8001},  // Arabic-Indic digits
      {"8\uFF100\u0661", 8001},            // scripts mixed
      {"\u0967\u0968", 12},                // Devanagari
      {"\U0001D7CE\U0001D7D9", 1},         // mathematical bold 0, double-struck 1
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"9_223_372_036_854_775_807", LLONG_MAX},
      {"00000000000000000000000000042", 42},
  };
  for (const IntegerRow& row : rows) {
    EXPECT_EQ(cli::ParseInteger(row.input), row.expected) << row.input;
    EXPECT_TRUE(cli::IsIntegerText(row.input)) << row.input;
  }
}

// Near misses of the accepted form: an underscore at an edge or doubled, a space inside, a sign
// that is not ASCII, and characters such as a circled or superscript digit that are not decimal
// digits. The last row passes its length, 3, so that the zero byte inside is part of the input.
TEST(ParseIntegerTest, RefusesEverythingElse) {
  const std::string rows[] = {
      "",
      " ",
      "\u3000",
      "+",
      "-",
      "8001abc",
      "abc",
      "0x1F",
      "1F",
      "1.5",
      "1.",
      "1e3",
      "8 001",
      "8\u3000001",
      "_8001",
      "8001_",
      "8__001",
      "+_8",
      "-_8",
      "_",
      "++8",
      "+-8",
      "8-",
      "8+",
      "- 8",
      "\xff",
      "8\xff",
      "\xc0\xb8",
      "1\u200B",
      "\u2460",
      "\u00B2",
      "\u2167",
      "\uFF0B8",
      "\u22128",
      "\uFF18\uFF0E5",
      std::string("8\0"
                  "1",
                  3),
  };
  for (const std::string& row : rows) {
    EXPECT_EQ(cli::ParseInteger(row), std::nullopt) << row;
    EXPECT_FALSE(cli::IsIntegerText(row)) << row;
  }
}

// Well-formed but too large, so the two functions disagree here. The first two rows are one past
// LLONG_MAX and LLONG_MIN; the last is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic.
TEST(ParseIntegerTest, RefusesNumbersOutsideLongLong) {
  const std::string rows[] = {
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "18446744073709551616",
  };
  for (const std::string& row : rows) {
    EXPECT_EQ(cli::ParseInteger(row), std::nullopt) << row;
    EXPECT_TRUE(cli::IsIntegerText(row)) << row;
  }
}

// Rows sit on both sides of a run's ends: 0x0660 to 0x0669 give 0 to 9, while 0x065F and 0x066A
// give -1. The mathematical digits are five runs of ten from 0x1D7CE, so 0x1D7FF, at offset 49, is
// 49 % 10 = 9.
TEST(ParseIntegerTest, DigitValuesAtTheEdgesOfDigitRuns) {
  const struct {
    char32_t c;
    int value;
  } rows[] = {
      {U'0', 0},    {U'9', 9},    {0x2F, -1},    {0x3A, -1},     {0x0660, 0},
      {0x0669, 9},  {0x066A, -1}, {0x065F, -1},  {0xFF10, 0},    {0xFF19, 9},
      {0xFF1A, -1}, {0x1D7FF, 9}, {0x1D7CD, -1}, {0x1FBF9, 9},   {0x1FBFA, -1},
      {0x19DA, -1}, {0x11F59, 9}, {0x1E4F0, 0},  {0x10FFFF, -1}, {0, -1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cli::DecimalDigitValue(row.c), row.value) << std::hex << static_cast<long>(row.c);
  }
}

// Wider than ParseInteger: one decimal point is allowed, with a digit on at least one side.
// Trailing white space passes, but leading white space does not, since the dash must come first.
TEST(IsNegativeNumberTest, TellsNegativeNumbersFromOptions) {
  const struct {
    std::string input;
    bool expected;
  } rows[] = {
      {"-5", true},     {"-0", true},      {"-1.5", true}, {"-.5", true},   {"-5.", true},
      {"-1_000", true}, {"-\uFF15", true}, {"-5 ", true},  {"-", false},    {"--5", false},
      {"-x", false},    {"5", false},      {"+5", false},  {"-1e5", false}, {"-1.2.3", false},
      {"-.", false},    {" -5", false},    {"-p", false},  {"-5x", false},  {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cli::IsNegativeNumber(row.input), row.expected) << row.input;
  }
}

}  // namespace
