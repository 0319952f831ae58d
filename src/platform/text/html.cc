/*
 * Escapes in one pass over the raw text, so the "&" of an inserted entity is never escaped again.
 */
#include "platform/text/html.h"

namespace text {
namespace {

// The entity for a character that must be escaped, or nullptr.
const char* EntityFor(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendEscapedHtml(std::string& out, std::string_view raw) {
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char* entity = EntityFor(raw[i]);
    if (entity == nullptr) continue;
    // Copies the unescaped run before this character in one piece; for "a<b" that is "a", then the
    // entity, and the last append adds "b".
    out.append(raw.data() + runStart, i - runStart);
    out.append(entity);
    runStart = i + 1;
  }
  out.append(raw.data() + runStart, raw.size() - runStart);
}

std::string EscapeHtml(std::string_view raw) {
  std::string out;
  // Leaves an eighth extra for entities; the string grows if that is too little.
  out.reserve(raw.size() + raw.size() / 8);
  AppendEscapedHtml(out, raw);
  return out;
}

}  // namespace text
