/*
 * Walks text from left to right, asking ValidSequenceLength at each position whether a strict
 * UTF-8 sequence starts there. A non-zero answer moves the walk past the whole sequence. On 0 the
 * check fails, while the two converters rewrite that single byte and try again at the next, so the
 * walk advances every time and good text after a bad lead byte is kept.
 */
#include "platform/text/utf8.h"

namespace text {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The allowed range of the second byte for a given lead byte; the later
// continuation bytes are always 0x80..0xBF.
struct LeadRule {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

// Length 0 marks a byte that cannot lead: a continuation byte, 0xC0 or 0xC1 (overlong forms only),
// or 0xF5 and above. The 0xED test must stay ahead of the 0xE1..0xEF range, which contains it and
// would let surrogates through.
LeadRule RuleFor(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

void AppendPercent(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::size_t ValidSequenceLength(std::string_view bytes, std::size_t index) {
  const auto lead = static_cast<unsigned char>(bytes[index]);
  if (lead < 0x80) return 1;
  const LeadRule rule = RuleFor(lead);
  // Since index is below the size, the subtraction cannot wrap, and this test keeps the reads
  // below inside the view.
  if (rule.length == 0 || bytes.size() - index < rule.length) return 0;
  const auto second = static_cast<unsigned char>(bytes[index + 1]);
  if (second < rule.secondLow || second > rule.secondHigh) return 0;
  for (std::size_t k = 2; k < rule.length; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(bytes[index + k]))) return 0;
  }
  return rule.length;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = ValidSequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = ValidSequenceLength(bytes, i);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped: E2 82 41 gives two replacements, for E2 and then 82, and keeps
      // the "A".
      ++i;
    } else {
      out.append(bytes.data() + i, length);
      i += length;
    }
  }
  return out;
}

std::string PercentEncodeInvalidUtf8(std::string_view bytes, std::string_view alsoEncode) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = ValidSequenceLength(bytes, i);
    // Only one-byte sequences are looked up, so a multi-byte character is never split by a byte in
    // alsoEncode.
    const bool listed = length == 1 && alsoEncode.find(bytes[i]) != std::string_view::npos;
    if (length == 0 || listed) {
      AppendPercent(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.data() + i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace text
