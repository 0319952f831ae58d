// HTML escaping of text placed in a page.
//
// The five characters & < > " ' become "&amp;", "&lt;", "&gt;", "&#34;" and
// "&#39;"; every other byte is copied unchanged (no validation of the text).
// Pure functions, thread-safe.
#ifndef PLATFORM_TEXT_HTML_H_
#define PLATFORM_TEXT_HTML_H_

#include <string>
#include <string_view>

namespace text {

// `raw` escaped.
std::string EscapeHtml(std::string_view raw);

// Appends `raw`, escaped, to `out` (no temporary string).
void AppendEscapedHtml(std::string& out, std::string_view raw);

}  // namespace text

#endif  // PLATFORM_TEXT_HTML_H_
