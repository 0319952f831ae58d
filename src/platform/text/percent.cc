/*
 * Encodes byte by byte, so a multi-byte UTF-8 character becomes several %XX groups.
 */
#include "platform/text/percent.h"

namespace text {

std::string PercentEncode(std::string_view bytes, std::string_view keep) {
  std::string out;
  out.reserve(bytes.size());
  AppendPercentEncoded(out, bytes, keep);
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view bytes, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // NUL and bytes from 0x80 up are encoded even when `keep` lists them. Otherwise the two halves
    // of the byte pick the digits: 0x2F gives "%2F".
    if (alphanumeric || (c < 0x80 && c != 0 && keep.find(static_cast<char>(c)) != keep.npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string PercentEncodeSegment(std::string_view name) { return PercentEncode(name, "-._~"); }

}  // namespace text
