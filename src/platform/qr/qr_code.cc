/*
 * Turns text into a matrix of dark and light modules through libqrencode and renders such a matrix
 * as coloured terminal lines. Encode copies the library's result into a Matrix; HalfBlockLines
 * reads one through Dark, whose light answer outside the symbol supplies the margin.
 */
#include "platform/qr/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace qr {
namespace {

const char kUpperHalf[] = "\u2580";  // ▀
const char kLowerHalf[] = "\u2584";  // ▄
const char kFullBlock[] = "\u2588";  // █

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<Matrix> Encode(const std::string& text) {
  // The library gets a C string, which would end at the first NUL and encode only part of the
  // text.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Version 0: the smallest symbol that holds the text; case kept as typed.
  std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return std::nullopt;
  Matrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<size_t>(matrix.size) * matrix.size);
  for (size_t i = 0; i < matrix.dark.size(); ++i) {
    // Bit 0 of each byte is the module's colour; the rest describe its role.
    matrix.dark[i] = (code->data[i] & 1) != 0;
  }
  return matrix;
}

std::vector<std::string> HalfBlockLines(const Matrix& matrix, int quietZone) {
  if (quietZone < 0) quietZone = 0;
  int first = -quietZone;
  int end = matrix.size + quietZone;
  std::vector<std::string> lines;
  // With size 21 and quietZone 2, y runs from -2 to 22: 25 rows on 13 lines, the last without a
  // lower row.
  for (int y = first; y < end; y += 2) {
    std::string line = kBlockColours;
    for (int x = first; x < end; ++x) {
      bool upper = matrix.Dark(x, y);
      bool lower = y + 1 < end && matrix.Dark(x, y + 1);
      line += upper ? (lower ? kFullBlock : kUpperHalf) : (lower ? kLowerHalf : " ");
    }
    line += kColourReset;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qr
