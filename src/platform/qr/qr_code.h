// QR codes: a square matrix of modules, encoded with libqrencode, and drawn
// for a text terminal with Unicode half blocks.
//
// Stateless; any thread may call these at any time.
#ifndef PLATFORM_QR_QR_CODE_H_
#define PLATFORM_QR_QR_CODE_H_

#include <optional>
#include <string>
#include <vector>

namespace qr {

// A square of modules, row by row; true is a dark module.
struct Matrix {
  int size = 0;
  std::vector<bool> dark;  // size * size entries

  // Out-of-range positions are light (the quiet zone around the symbol).
  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x];
  }
};

// The smallest QR symbol holding `text` (UTF-8 or any bytes but NUL) with
// error correction level M: up to 15 % of the symbol may be damaged or
// misread. nullopt when `text` holds a NUL byte, is too long for any
// symbol, or the library fails.
std::optional<Matrix> Encode(const std::string& text);

// Colours of the drawn block: black glyphs (the dark modules) on a bright
// white background, set explicitly so that the code reads the same on light
// and dark terminal themes.
constexpr char kBlockColours[] = "\x1b[30;107m";
constexpr char kColourReset[] = "\x1b[0m";

// The matrix with `quietZone` light modules on every side, two module rows
// per line: each character cell is "█" (both dark), "▀" (upper dark), "▄"
// (lower dark) or " " (both light). A missing lower row (odd height) is
// light. Each line starts with kBlockColours and ends with kColourReset, with
// no line feed.
std::vector<std::string> HalfBlockLines(const Matrix& matrix, int quietZone);

}  // namespace qr

#endif  // PLATFORM_QR_QR_CODE_H_
