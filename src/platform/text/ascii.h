// ASCII-only text rules for protocol tokens: case-insensitive comparison,
// trimming of optional white space (spaces and tabs), replacing control
// bytes. Bytes outside ASCII are compared and kept as they are. Stateless.
#ifndef PLATFORM_TEXT_ASCII_H_
#define PLATFORM_TEXT_ASCII_H_

#include <string>
#include <string_view>

namespace text {

// True for an ASCII digit, '0' to '9'.
bool IsDigit(char c);

// True for a space or a horizontal tab.
bool IsSpaceOrTab(char c);

// True when `a` and `b` are equal with ASCII letters compared case-insensitively.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` without leading and trailing spaces and tabs: a view into `text`.
std::string_view TrimSpaceAndTab(std::string_view text);

// `c` with an ASCII capital letter made small; every other byte as it is.
char LowerAscii(char c);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexDigit(char c);

// `text` with each ASCII control byte (0x00 to 0x1F, and DEL) replaced by
// `replacement`; every other byte, those outside ASCII included, as it is.
std::string ReplaceControlBytes(std::string_view text, char replacement);

}  // namespace text

#endif  // PLATFORM_TEXT_ASCII_H_
