#include "platform/download/range.h"

#include <optional>
#include <vector>

#include "platform/http/header_list.h"
#include "platform/text/ascii.h"

namespace download {
namespace {

// A decimal number that saturates instead of overflowing; nullopt unless the
// whole text is digits.
std::optional<uint64_t> ParseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Compares two digit strings by value, however long.
bool DecimalLess(const std::string& a, const std::string& b) {
  size_t za = a.find_first_not_of('0');
  size_t zb = b.find_first_not_of('0');
  std::string ta = za == std::string::npos ? "" : a.substr(za);
  std::string tb = zb == std::string::npos ? "" : b.substr(zb);
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  return ta < tb;
}

// One byte-range-item ("a-b", "a-" or "-n"), syntax only.
struct RangeSpec {
  std::optional<uint64_t> first;  // nullopt for a suffix range
  std::optional<uint64_t> last;   // nullopt for "a-"; the suffix length for "-n"
};

std::optional<RangeSpec> ParseSpec(const std::string& item) {
  size_t dash = item.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string left = item.substr(0, dash);
  std::string right = item.substr(dash + 1);
  RangeSpec result;
  if (left.empty()) {  // suffix: "-n"
    result.last = ParseDecimal(right);
    if (!result.last) return std::nullopt;
    return result;
  }
  result.first = ParseDecimal(left);
  if (!result.first) return std::nullopt;
  if (right.empty()) return result;
  result.last = ParseDecimal(right);
  if (!result.last || DecimalLess(right, left)) return std::nullopt;
  return result;
}

RangeRequest Resolve(const RangeSpec& item, uint64_t size) {
  RangeRequest range;
  range.kind = RangeRequest::kUnsatisfiable;
  if (!item.first) {  // the last n bytes
    uint64_t length = *item.last;
    if (length == 0 || size == 0) return range;
    range.first = length >= size ? 0 : size - length;
  } else {
    if (*item.first >= size) return range;
    range.first = *item.first;
  }
  range.last = item.first && item.last && *item.last < size ? *item.last : size - 1;
  range.kind = RangeRequest::kSatisfiable;
  return range;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest none;
  size_t equals = header.find('=');
  if (equals == std::string::npos ||
      !text::EqualsIgnoreCase(text::TrimSpaceAndTab(header.substr(0, equals)), "bytes")) {
    return none;
  }
  std::vector<RangeSpec> specs;
  const std::string_view list = header.substr(equals + 1);
  for (std::string_view element : http::ListElements(list)) {
    std::optional<RangeSpec> item = ParseSpec(std::string(element));
    if (!item) return none;
    specs.push_back(*item);
  }
  if (specs.empty()) return none;
  if (specs.size() == 1) return Resolve(specs[0], size);
  // A set of ranges: the whole file when any of them is satisfiable.
  for (const RangeSpec& item : specs) {
    if (Resolve(item, size).kind == RangeRequest::kSatisfiable) return none;
  }
  RangeRequest refused;
  refused.kind = RangeRequest::kUnsatisfiable;
  return refused;
}

}  // namespace download
