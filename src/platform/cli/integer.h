// Reading whole decimal numbers typed by a person, as option values.
//
// Accepted, from end to end: optional white space, an optional "+" or "-",
// one or more decimal digits with single underscores allowed between two
// digits, optional white space. White space is any character with the Unicode
// White_Space property, plus the information separators U+001C..U+001F. A
// digit is any Unicode decimal digit (general category Nd, as of Unicode
// 15.0): ASCII "0".."9", full-width U+FF10..U+FF19, Arabic-Indic and the
// others; scripts may be mixed. Leading zeros are fine. Everything else
// (letters, hexadecimal forms, fractions, exponents, white space between
// digits, an underscore next to the sign or at either end of the digits, two
// underscores in a row, an empty text, bytes that are not valid UTF-8) is
// refused. A number outside the range of long long is refused as well: the
// caller cannot hold it, and refusing beats wrapping around silently.
//
// All functions are pure and thread-safe.
#ifndef PLATFORM_CLI_INTEGER_H_
#define PLATFORM_CLI_INTEGER_H_

#include <optional>
#include <string_view>

namespace cli {

// The value of `text` (UTF-8) read as above, or nullopt when it is refused.
std::optional<long long> ParseInteger(std::string_view text);

// True when `text` has the form above, whatever its size (so a number too
// large for long long still counts).
bool IsIntegerText(std::string_view text);

// True when `text` is a negative number the way a command line uses the word:
// "-" followed by a whole number as above (no white space before the dash),
// or "-" followed by ASCII digits with one decimal point ("-1.5", "-.5").
bool IsNegativeNumber(std::string_view text);

// The value 0..9 of the Unicode decimal digit `c`, or -1 when it is none.
int DecimalDigitValue(char32_t c);

// True when `c` counts as white space around a number.
bool IsWhiteSpace(char32_t c);

}  // namespace cli

#endif  // PLATFORM_CLI_INTEGER_H_
