// UTF-8 validity checks and the two ways of carrying text that is not valid
// UTF-8: shown with replacement characters, or percent-encoded for an address.
//
// A byte sequence is valid when it is well-formed UTF-8 in the strict sense:
// no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence. All functions are pure and thread-safe.
#ifndef PLATFORM_TEXT_UTF8_H_
#define PLATFORM_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True when every byte of `bytes` belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view bytes);

// The length (1 to 4) of the valid UTF-8 sequence that starts at
// `bytes[index]`, or 0 when no valid sequence starts there. `index` must be
// less than bytes.size().
std::size_t ValidSequenceLength(std::string_view bytes, std::size_t index);

// `bytes` with every byte that is not part of a valid sequence replaced by
// U+FFFD on its own: one replacement character per bad byte (a truncated
// three-byte sequence gives two). Valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view bytes);

// `bytes` with every byte that is not part of a valid sequence written as
// "%XX" (two upper-case hexadecimal digits), and so is every ASCII character
// listed in `alsoEncode`. Everything else is copied unchanged.
std::string PercentEncodeInvalidUtf8(std::string_view bytes, std::string_view alsoEncode = "");

}  // namespace text

#endif  // PLATFORM_TEXT_UTF8_H_
