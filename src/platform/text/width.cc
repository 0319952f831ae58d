/*
 * Measures and cuts UTF-8 text by terminal columns instead of bytes. Characters splits the text
 * with ValidSequenceLength, decodes each sequence and looks its code point up in two range tables;
 * the measuring and cutting functions then add up columns and copy whole units, so no sequence is
 * split. PrintableText makes a similar walk without measuring. It has to run first on raw input,
 * because the cutting functions copy control and invalid bytes as they stand.
 */
#include "platform/text/width.h"

#include <cstdint>
#include <vector>

#include "platform/text/utf8.h"

namespace text {
namespace {

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
const char kEllipsis[] = "\xe2\x80\xa6";     // U+2026, one column

struct Range {
  uint32_t first;
  uint32_t last;
};

// East Asian Wide (W) and Fullwidth (F) blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and zero-width characters.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// Taking the array by reference lets N follow the table's size. Both ends of a range count as
// inside, and the scan does not depend on the order of the ranges.
template <size_t N>
bool In(const Range (&ranges)[N], uint32_t c) {
  for (const Range& range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// The code point of the valid sequence of `length` bytes at `bytes`.
uint32_t Decode(std::string_view bytes, size_t length) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  if (length == 1) return byte(0);
  if (length == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  // E4 BD A0 gives 0x4000 | 0xF40 | 0x20 = 0x4F60, which kWide lists, so it takes two columns.
  if (length == 3) return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
}

int Columns(uint32_t c) {
  if (In(kZero, c)) return 0;
  return In(kWide, c) ? 2 : 1;
}

// One character of `utf8` at a time: its bytes and its columns (invalid
// bytes count one column each, as the U+FFFD they show as).
struct Character {
  // A view into the caller's text, not a copy: it is valid only as long as that text is.
  std::string_view bytes;
  int columns;
};

std::vector<Character> Characters(std::string_view utf8) {
  std::vector<Character> characters;
  for (size_t i = 0; i < utf8.size();) {
    size_t length = ValidSequenceLength(utf8, i);
    if (length == 0) {
      characters.push_back({utf8.substr(i, 1), 1});
      ++i;
      continue;
    }
    characters.push_back({utf8.substr(i, length), Columns(Decode(utf8.substr(i), length))});
    i += length;
  }
  return characters;
}

}  // namespace

std::string PrintableText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t length = ValidSequenceLength(bytes, i);
    uint32_t c = length == 0 ? 0xFFFD : Decode(bytes.substr(i), length);
    // C1 controls arrive as valid two-byte sequences (C2 80 to C2 9F), so they are caught only
    // after decoding; the pair becomes one replacement. Tabs and line feeds are replaced too.
    if (length == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length == 0 ? 1 : length;
  }
  return out;
}

int DisplayWidth(std::string_view utf8) {
  int width = 0;
  for (const Character& character : Characters(utf8)) width += character.columns;
  return width;
}

std::string CutToWidth(std::string_view utf8, int columns) {
  std::string out;
  int width = 0;
  for (const Character& character : Characters(utf8)) {
    // Stops at the first character that does not fit, so the result is a prefix of the text. It
    // may fall a column short: two wide characters cut to 3 columns leave one, 2 columns wide.
    // Combining marks after the last character kept add 0 and stay with it.
    if (width + character.columns > columns) break;
    width += character.columns;
    out.append(character.bytes);
  }
  return out;
}

std::string FitMiddle(std::string_view utf8, int columns) {
  std::vector<Character> characters = Characters(utf8);
  int width = 0;
  for (const Character& character : characters) width += character.columns;
  if (width <= columns) return std::string(utf8);
  // Room for both ends around the one-column ellipsis; the head gets the
  // odd column.
  int room = columns > 1 ? columns - 1 : 0;
  // With 10 columns, room is 9: up to 5 for the head and 4 for the tail. With 1 column or fewer,
  // both get 0.
  int headRoom = room - room / 2;
  int tailRoom = room / 2;
  std::string head;
  int used = 0;
  for (const Character& character : characters) {
    if (used + character.columns > headRoom) break;
    used += character.columns;
    head.append(character.bytes);
  }
  std::string tail;
  used = 0;
  // Collects from the end backwards, inserting in front to keep the reading order. For columns of
  // 1 or more, head and tail cannot share a character: together they take at most room, which is
  // less than the whole width.
  for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
    if (used + it->columns > tailRoom) break;
    used += it->columns;
    tail.insert(0, it->bytes);
  }
  return head + kEllipsis + tail;
}

}  // namespace text
