// Percent-encoding for URLs and header parameters. Pure, thread-safe.
#ifndef PLATFORM_TEXT_PERCENT_H_
#define PLATFORM_TEXT_PERCENT_H_

#include <string>
#include <string_view>

namespace text {

// `bytes` with every byte written as "%XX" (upper-case hexadecimal) except the
// ASCII letters and digits and the characters listed in `keep`.
std::string PercentEncode(std::string_view bytes, std::string_view keep);
// The same, appended to `out`.
void AppendPercentEncoded(std::string& out, std::string_view bytes, std::string_view keep);

// `name` as one URL path segment: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncodeSegment(std::string_view name);

}  // namespace text

#endif  // PLATFORM_TEXT_PERCENT_H_
