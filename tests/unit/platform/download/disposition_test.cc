/*
 * File names go through ContentDisposition and the whole header is compared: an ASCII fallback
 * comes first, and a UTF-8 form follows when the fallback lost more than control characters.
 */
#include "platform/download/disposition.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace download {
namespace {

TEST(ContentDispositionTest, AsciiFallbackAndEncodedName) {
  struct DispositionRow {
    std::string input;
    std::string expected;
  };
  // One underscore replaces a whole character, not a byte: the six bytes of the first Chinese name
  // give two underscores but six percent groups.
  const std::vector<DispositionRow> rows = {
      {"a.txt", "inline; filename=\"a.txt\""},
      {"my file (1).txt", "inline; filename=\"my file (1).txt\""},
      {"\xe6\x8a\xa5\xe5\x91\x8a.pdf",
       "inline; filename=\"__.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
      {"caf\xc3\xa9.txt", "inline; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"say \"hi\".txt", "inline; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"a\\b.txt", "inline; filename=\"a_b.txt\"; filename*=UTF-8''a%5Cb.txt"},
      {"a\r\nb.txt", "inline; filename=\"a__b.txt\""},
      {"\xe6\x8a\xa5\x1b.txt", "inline; filename=\"__.txt\"; filename*=UTF-8''%E6%8A%A5_.txt"},
  };
  for (const DispositionRow& row : rows) {
    std::string header = ContentDisposition(row.input);
    EXPECT_EQ(header, row.expected) << row.input;
    for (unsigned char c : header) {
      // The range shuts out CR and LF, which would end the header line early.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << row.input << ": byte " << int(c);
    }
  }
}

}  // namespace
}  // namespace download
