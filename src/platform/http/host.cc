/*
 * Splits a Host value by position first, then checks the bytes of each piece. ParseHost finds
 * where the host ends, PortOf judges what follows it and IsHostText the host itself. Either check
 * failing makes the whole result nullopt.
 */
#include "platform/http/host.h"

#include <string_view>

#include "platform/text/ascii.h"

namespace http {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// unreserved / sub-delims (RFC 3986 §2.2, §2.3).
bool IsNameByte(char c) {
  return IsLetter(c) || text::IsDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) !=
                                                std::string_view::npos;
}

// *( unreserved / pct-encoded / sub-delims ), plus ":" inside brackets.
bool IsHostText(std::string_view text, bool literal) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsNameByte(text[i]) || (literal && text[i] == ':')) continue;
    // Both digits must lie inside the text: "%4" fails because 0 + 2 >= 2, before a byte past the
    // end is read.
    if (text[i] != '%' || i + 2 >= text.size() || text::HexDigit(text[i + 1]) < 0 ||
        text::HexDigit(text[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

// "" or ":" and digits.
std::optional<std::string_view> PortOf(std::string_view rest) {
  if (rest.empty()) return std::string_view();
  if (rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  for (char c : rest) {
    if (!text::IsDigit(c)) return std::nullopt;
  }
  return rest;
}

}  // namespace

std::optional<HostParts> ParseHost(std::string_view value) {
  value = text::TrimSpaceAndTab(value);
  HostParts parts;
  size_t end = value.find(':');
  if (!value.empty() && value[0] == '[') {
    end = value.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    parts.host = value.substr(1, end - 1);
    parts.literal = true;
    // Steps past "]": "[::1]:80" leaves ":80" for PortOf, while "[::1]x" leaves "x", which it
    // refuses.
    ++end;
  } else {
    parts.host = value.substr(0, end);
  }
  // With no colon, end is npos, and substr would throw on it, so PortOf gets an empty view.
  std::optional<std::string_view> port =
      PortOf(end == std::string_view::npos ? std::string_view() : value.substr(end));
  if (!port || !IsHostText(parts.host, parts.literal)) return std::nullopt;
  parts.port = *port;
  return parts;
}

}  // namespace http
