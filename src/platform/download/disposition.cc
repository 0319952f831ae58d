#include "platform/download/disposition.h"

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace download {
namespace {

bool IsSafeAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The name for the plain filename parameter: each non-ASCII character (a lead
// byte and its continuation bytes), quote and backslash becomes one '_'.
void AppendAsciiFallback(std::string& out, std::string_view name) {
  bool inSequence = false;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      bool continuation = (c & 0xC0) == 0x80;
      if (!(continuation && inSequence)) out += '_';
      inSequence = true;
      continue;
    }
    inSequence = false;
    out += IsSafeAscii(c) ? static_cast<char>(c) : '_';
  }
}

}  // namespace

std::string ContentDisposition(std::string_view fileName) {
  std::string header;
  AppendContentDisposition(header, fileName);
  return header;
}

void AppendContentDisposition(std::string& out, std::string_view fileName) {
  // Control characters never reach a header, in either form: they become
  // '_' (in a copy, made only for a name that holds one).
  std::string cleaned;
  std::string_view name = fileName;
  if (std::any_of(name.begin(), name.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    cleaned = text::ReplaceControlBytes(fileName, '_');
    name = cleaned;
  }
  bool safe = true;
  for (unsigned char c : name) safe = safe && IsSafeAscii(c);
  out += "inline; filename=\"";
  if (safe) {
    out += name;
    out += '"';
    return;
  }
  AppendAsciiFallback(out, name);
  // RFC 5987 ext-value: attr-chars as they are, everything else escaped.
  out += "\"; filename*=UTF-8''";
  text::AppendPercentEncoded(out, name, "!#$&+-.^_`|~");
}

}  // namespace download
