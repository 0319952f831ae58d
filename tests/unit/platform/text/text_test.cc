/*
 * Checks the byte-level text helpers with tables: UTF-8 validity and repair, HTML escaping, and
 * ASCII comparison, trimming, hex digits and control bytes. The UTF-8 table passes each input
 * through three functions at once, so their views of which bytes are bad must agree. Many rows sit
 * just inside or outside a limit, where a slightly wrong range check would show.
 */
#include <string>

#include "gtest/gtest.h"
#include "platform/text/ascii.h"
#include "platform/text/html.h"
#include "platform/text/utf8.h"

namespace {

// The UTF-8 form of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Row {
  std::string input;
  bool valid;
  std::string replaced;  // ReplaceInvalidUtf8
  std::string encoded;   // PercentEncodeInvalidUtf8 with "%#?"
};

TEST(Utf8Test, ValidityReplacementAndEncodingTable) {
  // Bad input is handled byte by byte: the overlong E0 80 AF gives three replacement characters,
  // not one. In E6 96 followed by x, the two bytes of the broken sequence are replaced and the x
  // is kept. The encoding column also changes valid text, because the percent sign, # and ? are
  // passed as extra characters to encode.
  const Utf8Row rows[] = {
      {"", true, "", ""},
      {"plain ascii/.txt", true, "plain ascii/.txt", "plain ascii/.txt"},
      {"文件 é 😀", true, "文件 é 😀", "文件 é 😀"},
      {"\x7F", true, "\x7F", "\x7F"},
      {"a%b#c?d", true, "a%b#c?d", "a%25b%23c%3Fd"},
      {"\xC3\xA9", true, "\xC3\xA9", "\xC3\xA9"},                          // U+00E9
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF", "\xED\x9F\xBF"},              // U+D7FF
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFFz", false, "a" + kFffd + "z", "a%FFz"},
      {"\x80", false, kFffd, "%80"},                                // lone continuation
      {"\xC0\xAF", false, kFffd + kFffd, "%C0%AF"},                 // overlong "/"
      {"\xC1\xBF", false, kFffd + kFffd, "%C1%BF"},                 // overlong
      {"\xE0\x80\xAF", false, kFffd + kFffd + kFffd, "%E0%80%AF"},  // overlong
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd, "%ED%A0%80"},  // surrogate D800
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, "%F4%90%80%80"},  // > 10FFFF
      {"\xF5\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd, "%F5%80%80%80"},
      {"\xE6\x96", false, kFffd + kFffd, "%E6%96"},          // truncated at the end
      {"\xE6\x96x", false, kFffd + kFffd + "x", "%E6%96x"},  // truncated in the middle
      {"\xC3\xA9\xC3", false, "\xC3\xA9" + kFffd, "\xC3\xA9%C3"},
      {"100%\xFE", false, "100%" + kFffd, "100%25%FE"},
  };
  for (const Utf8Row& row : rows) {
    EXPECT_EQ(text::IsValidUtf8(row.input), row.valid) << "input: " << row.input;
    EXPECT_EQ(text::ReplaceInvalidUtf8(row.input), row.replaced) << "input: " << row.input;
    EXPECT_EQ(text::PercentEncodeInvalidUtf8(row.input, "%#?"), row.encoded)
        << "input: " << row.input;
    // Whatever the input, the repaired text must itself be valid.
    EXPECT_TRUE(text::IsValidUtf8(text::ReplaceInvalidUtf8(row.input))) << "input: " << row.input;
  }
}

TEST(Utf8Test, PercentEncodingWithoutExtraCharactersTouchesOnlyBadBytes) {
  // Without extra characters the percent sign stays, and so does the control byte 01, which is
  // valid UTF-8.
  EXPECT_EQ(text::PercentEncodeInvalidUtf8("a%b#\x01\xAB"), "a%b#\x01%AB");
}

TEST(Utf8Test, ValidSequenceLength) {
  // The characters take 1, 2, 3 and 4 bytes and so start at offsets 0, 1, 3 and 6, with the bad
  // byte at 10. A length of 0 means that no valid sequence starts at that offset.
  const std::string mixed = "a\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80\xFF";
  EXPECT_EQ(text::ValidSequenceLength(mixed, 0), 1u);
  EXPECT_EQ(text::ValidSequenceLength(mixed, 1), 2u);
  EXPECT_EQ(text::ValidSequenceLength(mixed, 3), 3u);
  EXPECT_EQ(text::ValidSequenceLength(mixed, 6), 4u);
  EXPECT_EQ(text::ValidSequenceLength(mixed, 10), 0u);
  EXPECT_EQ(text::ValidSequenceLength(mixed, 2), 0u);  // a continuation byte
}

struct HtmlRow {
  std::string input;
  std::string expected;
};

TEST(EscapeHtmlTest, FiveCharactersAndNothingElse) {
  // Text that is already escaped is escaped again, "&amp;" becoming "&amp;amp;", so escaping must
  // happen exactly once. The last row gives its length because a plain C string would end at the
  // zero byte.
  const HtmlRow rows[] = {
      {"", ""},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"'", "&#39;"},
      {"<a href='x'>&amp;\"</a>", "&lt;a href=&#39;x&#39;&gt;&amp;amp;&#34;&lt;/a&gt;"},
      {"plain 文件 / % # ? \\ ` = ;", "plain 文件 / % # ? \\ ` = ;"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const HtmlRow& row : rows) {
    EXPECT_EQ(text::EscapeHtml(row.input), row.expected) << "input: " << row.input;
    std::string appended = "prefix";
    // The appending form must keep what the string already holds.
    text::AppendEscapedHtml(appended, row.input);
    EXPECT_EQ(appended, "prefix" + row.expected) << "input: " << row.input;
  }
}

TEST(AsciiTest, CaseInsensitiveEqualityTouchesOnlyAsciiLetters) {
  struct Row {
    std::string a, b;
    bool equal;
  } rows[] = {
      {"bytes", "BYTES", true}, {"Bytes", "bytes", true},        {"", "", true},
      {"bytes", "byte", false}, {"bytes", "bytez", false},       {"a[", "A{", false},
      {"@", "`", false},        {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text::EqualsIgnoreCase(row.a, row.b), row.equal) << row.a << " / " << row.b;
  }
}

TEST(AsciiTest, TrimTakesOnlySpacesAndTabsFromBothEnds) {
  struct Row {
    std::string input, expected;
  } rows[] = {
      {" \t a b \t ", "a b"}, {"a", "a"}, {"", ""}, {" \t ", ""}, {"\na\r", "\na\r"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(text::TrimSpaceAndTab(row.input), row.expected) << row.input;
}

TEST(AsciiTest, HexDigitsInEitherCaseAndNothingElse) {
  struct Row {
    char c;
    int value;
  } rows[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xb0', -1},
  };
  for (const Row& row : rows) EXPECT_EQ(text::HexDigit(row.c), row.value) << "byte " << int(row.c);
}

TEST(AsciiTest, ControlBytesAreReplacedAndNothingElse) {
  struct Row {
    std::string input, expected;
  } rows[] = {
      {std::string("a\0b", 3), "a_b"},
      {"\x01\t\n\r\x1b\x1f\x7f", "_______"},
      {" ~!\"/\\", " ~!\"/\\"},
      {"\xc2\x85\xe4\xb8\xad\xff", "\xc2\x85\xe4\xb8\xad\xff"},  // outside ASCII: kept
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(text::ReplaceControlBytes(row.input, '_'), row.expected);
}

}  // namespace
