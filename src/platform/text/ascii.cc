/*
 * Classifies and rewrites single bytes by fixed ASCII ranges, independent of the locale; the
 * string functions apply those byte rules across a whole text.
 */
#include "platform/text/ascii.h"

namespace text {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The letters continue after 9: 'c' gives 2 + 10 = 12.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpaceAndTab(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

std::string ReplaceControlBytes(std::string_view text, char replacement) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // control bytes and UTF-8 text would be damaged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = replacement;
  }
  return out;
}

}  // namespace text
