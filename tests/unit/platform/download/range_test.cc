/*
 * Runs ParseRange over a table of range headers and file sizes. Each row checks the kind of
 * answer; the byte offsets count only where the range is satisfiable.
 */
#include "platform/download/range.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace download {
namespace {

// Both offsets are inclusive, so the last byte of a 10-byte file is 9. Rows of another kind fill
// them with zeros that are not compared.
struct RangeRow {
  std::string input;
  uint64_t size;
  RangeRequest::Kind kind;
  uint64_t first;
  uint64_t last;
};

TEST(ParseRangeTest, SingleSuffixSeveralAndInvalid) {
  const auto kS = RangeRequest::kSatisfiable;
  const auto kU = RangeRequest::kUnsatisfiable;
  const auto kN = RangeRequest::kNone;
  // An end past the file is cut to its last byte: 5-100 of 10 bytes gives 5 to 9. A suffix counts
  // back from the end: -3 starts at 10 - 3 = 7, and -20 gives the whole file. Numbers beyond 64
  // bits must not wrap around. Merely capping them would not do either:
  // 18446744073709551616-18446744073709551615 would become two equal numbers and look
  // unsatisfiable, while its start is past its end and the row expects kNone.
  const std::vector<RangeRow> rows = {
      {"bytes=0-4", 10, kS, 0, 4},
      {"bytes=2-", 10, kS, 2, 9},
      {"bytes=9-9", 10, kS, 9, 9},
      {"bytes=5-100", 10, kS, 5, 9},
      {"bytes=-3", 10, kS, 7, 9},
      {"bytes=-10", 10, kS, 0, 9},
      {"bytes=-20", 10, kS, 0, 9},
      {"bytes = 1-2", 10, kS, 1, 2},
      {" bytes=\t1-2 ", 10, kS, 1, 2},
      {"Bytes=1-2", 10, kS, 1, 2},
      {"bytes=1-2,", 10, kS, 1, 2},
      {"bytes=, 1-2", 10, kS, 1, 2},
      {"bytes=007-008", 10, kS, 7, 8},
      {"bytes=0-99999999999999999999999", 10, kS, 0, 9},
      {"bytes=-99999999999999999999999", 10, kS, 0, 9},
      {"bytes=-0", 10, kU, 0, 0},
      {"bytes=10-", 10, kU, 0, 0},
      {"bytes=10-20", 10, kU, 0, 0},
      {"bytes=0-0", 0, kU, 0, 0},
      {"bytes=99999999999999999999999-", 10, kU, 0, 0},
      {"bytes=18446744073709551615-18446744073709551615", 10, kU, 0, 0},
      // a set of ranges: the whole file when one of them is satisfiable
      {"bytes=0-1,2-3", 10, kN, 0, 0},
      {"bytes=0-1 , 5-6", 10, kN, 0, 0},
      {"bytes=0-1,50-60", 10, kN, 0, 0},
      {"bytes=50-60,-3", 10, kN, 0, 0},
      {"bytes=10-,50-60", 10, kU, 0, 0},
      {"bytes=-0,-0", 10, kU, 0, 0},
      {"bytes=0-0,0-0", 0, kU, 0, 0},
      {"bytes=0-1,x", 10, kN, 0, 0},
      {"bytes=5-2", 10, kN, 0, 0},
      {"bytes=18446744073709551616-18446744073709551615", 10, kN, 0, 0},
      {"bytes=abc", 10, kN, 0, 0},
      {"bytes=", 10, kN, 0, 0},
      {"bytes=-", 10, kN, 0, 0},
      {"bytes=1 -2", 10, kN, 0, 0},
      {"bytes=+1-2", 10, kN, 0, 0},
      {"bytes=0x1-2", 10, kN, 0, 0},
      {"bytes=1-2-3", 10, kN, 0, 0},
      {"items=0-4", 10, kN, 0, 0},
      {"bytes 0-4", 10, kN, 0, 0},
      {"", 10, kN, 0, 0},
  };
  for (const RangeRow& row : rows) {
    RangeRequest range = ParseRange(row.input, row.size);
    EXPECT_EQ(range.kind, row.kind) << row.input;
    if (row.kind == kS) {
      EXPECT_EQ(range.first, row.first) << row.input;
      EXPECT_EQ(range.last, row.last) << row.input;
    }
  }
}

}  // namespace
}  // namespace download
