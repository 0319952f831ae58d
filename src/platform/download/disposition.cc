#include "platform/download/disposition.h"

#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace download {
namespace {

bool IsSafeAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The name for the plain filename parameter: each non-ASCII character (a lead
// byte and its continuation bytes), quote and backslash becomes one '_'.
std::string AsciiFallback(const std::string& name) {
  std::string out;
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
  return out;
}

// RFC 5987 ext-value: attr-chars as they are, everything else escaped.
std::string PercentEncode(const std::string& name) {
  return text::PercentEncode(name, "!#$&+-.^_`|~");
}

}  // namespace

std::string ContentDisposition(const std::string& fileName) {
  // Control characters never reach a header, in either form.
  std::string name = text::ReplaceControlBytes(fileName, '_');
  bool safe = true;
  for (unsigned char c : name) safe = safe && IsSafeAscii(c);
  if (safe) return "inline; filename=\"" + name + "\"";
  return "inline; filename=\"" + AsciiFallback(name) + "\"; filename*=UTF-8''" +
         PercentEncode(name);
}

}  // namespace download
