#include "platform/qr/qr_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qr {
namespace {

// A matrix from rows of '#' (dark) and '.' (light).
Matrix FromRows(const std::vector<std::string>& rows) {
  Matrix matrix;
  matrix.size = static_cast<int>(rows.size());
  for (const std::string& row : rows) {
    for (char c : row) matrix.dark.push_back(c == '#');
  }
  return matrix;
}

// The expected line: the cells between the colour sequences.
std::string Line(const std::string& cells) { return kBlockColours + cells + kColourReset; }

const std::string U = "\u2580";  // upper half dark
const std::string L = "\u2584";  // lower half dark
const std::string F = "\u2588";  // both dark

struct RenderRow {
  const char* name;
  std::vector<std::string> matrix;
  int quietZone;
  std::vector<std::string> cells;  // one entry per line
};

TEST(HalfBlockLinesTest, MatricesToLines) {
  const std::vector<RenderRow> rows = {
      {"one dark module", {"#"}, 0, {U}},
      {"one light module", {"."}, 0, {" "}},
      {"each pair of a column", {"#..#", "#.#.", "....", "...."}, 0, {F + " " + L + U, "    "}},
      {"odd height: the missing lower row is light",
       {"##.", "#.#", ".##"},
       0,
       {F + U + L, " " + U + U}},
      {"quiet zone of one", {"#"}, 1, {" " + L + " ", "   "}},
      {"quiet zone of two around a 2x2",
       {"#.", ".#"},
       2,
       {"      ", "  " + U + L + "  ", "      "}},
      {"odd quiet zone, odd height",
       {"#.#", "...", "###"},
       1,
       {" " + L + " " + L + " ", " " + L + L + L + " ", "     "}},
      {"negative quiet zone counts as none", {"##", "##"}, -3, {F + F}},
  };
  for (const RenderRow& row : rows) {
    std::vector<std::string> want;
    for (const std::string& cells : row.cells) want.push_back(Line(cells));
    EXPECT_EQ(HalfBlockLines(FromRows(row.matrix), row.quietZone), want) << row.name;
  }
}

TEST(HalfBlockLinesTest, EmptyMatrixIsItsQuietZone) {
  EXPECT_EQ(HalfBlockLines(Matrix{}, 0), std::vector<std::string>{});
  EXPECT_EQ(HalfBlockLines(Matrix{}, 1), std::vector<std::string>{Line("  ")});
}

// The fixed patterns every symbol has: a finder square in three corners,
// light separators and the dark module next to the lower-left finder.
void ExpectFinder(const Matrix& m, int left, int top, const std::string& text) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(m.Dark(left + x, top + y), ring || core)
          << text << " finder at " << left << "," << top << " module " << x << "," << y;
    }
  }
}

TEST(EncodeTest, AddressesBecomeSymbolsWithFinders) {
  struct Case {
    std::string text;
    int size;  // 17 + 4 * version
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.20:8001/", 25},  // version 2 at level M
      {"http://127.0.0.2:18000/", 25},
      {"x", 21},                    // version 1
      {std::string(200, 'a'), 57},  // version 10 at level M (8-bit mode)
  };
  for (const Case& c : cases) {
    std::optional<Matrix> m = Encode(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->size, c.size) << c.text;
    ASSERT_EQ(m->dark.size(), static_cast<size_t>(c.size * c.size)) << c.text;
    ExpectFinder(*m, 0, 0, c.text);
    ExpectFinder(*m, c.size - 7, 0, c.text);
    ExpectFinder(*m, 0, c.size - 7, c.text);
    EXPECT_FALSE(m->Dark(7, 7)) << c.text;
    EXPECT_TRUE(m->Dark(8, c.size - 8)) << c.text;
  }
}

TEST(EncodeTest, RefusesWhatNoSymbolHolds) {
  EXPECT_FALSE(Encode(std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(Encode(std::string(4000, 'a')).has_value());
}

}  // namespace
}  // namespace qr
