#include "platform/cli/integer.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text/utf8.h"

namespace cli {
namespace {

// The zero of every run of ten Unicode decimal digits (category Nd, Unicode
// 15.0); each run holds the digits 0..9 in order.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The code points of `bytes`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> Decode(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = text::ValidSequenceLength(bytes, i);
    if (length == 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    out += c;
    i += length;
  }
  return out;
}

// A number that has the accepted form: its sign and its digit values.
struct Scanned {
  bool negative = false;
  std::vector<int> digits;
};

std::optional<Scanned> Scan(std::string_view text) {
  const std::optional<std::u32string> chars = Decode(text);
  if (!chars) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = chars->size();
  while (begin < end && IsWhiteSpace((*chars)[begin])) ++begin;
  while (end > begin && IsWhiteSpace((*chars)[end - 1])) --end;
  Scanned scanned;
  if (begin < end && ((*chars)[begin] == U'+' || (*chars)[begin] == U'-')) {
    scanned.negative = (*chars)[begin] == U'-';
    ++begin;
  }
  bool afterUnderscore = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = (*chars)[i];
    if (c == U'_') {
      // Only a single underscore, and only after a digit.
      if (scanned.digits.empty() || afterUnderscore) return std::nullopt;
      afterUnderscore = true;
      continue;
    }
    const int digit = DecimalDigitValue(c);
    if (digit < 0) return std::nullopt;
    scanned.digits.push_back(digit);
    afterUnderscore = false;
  }
  if (scanned.digits.empty() || afterUnderscore) return std::nullopt;
  return scanned;
}

// "-" then ASCII digits with exactly one decimal point and at least one digit.
bool IsNegativeFraction(std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return false;
  const std::string_view rest = text.substr(1);
  const auto points = std::count(rest.begin(), rest.end(), '.');
  const auto digits =
      std::count_if(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  return points == 1 && digits >= 1 && static_cast<std::size_t>(points + digits) == rest.size();
}

}  // namespace

int DecimalDigitValue(char32_t c) {
  // The last run whose zero is not above `c`.
  const auto after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  if (after == std::begin(kDigitZeros)) return -1;
  const char32_t zero = *std::prev(after);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool IsIntegerText(std::string_view text) { return Scan(text).has_value(); }

std::optional<long long> ParseInteger(std::string_view text) {
  const std::optional<Scanned> scanned = Scan(text);
  if (!scanned) return std::nullopt;
  // The magnitude is gathered unsigned so that LLONG_MIN, whose magnitude
  // long long cannot hold, still reads.
  const unsigned long long limit =
      static_cast<unsigned long long>(LLONG_MAX) + (scanned->negative ? 1 : 0);
  unsigned long long magnitude = 0;
  for (const int digit : scanned->digits) {
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!scanned->negative) return static_cast<long long>(magnitude);
  return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
}

bool IsNegativeNumber(std::string_view text) {
  return !text.empty() && text[0] == '-' && (IsIntegerText(text) || IsNegativeFraction(text));
}

}  // namespace cli
