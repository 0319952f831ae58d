#include "platform/text/units.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace text {
namespace {

// `value` with one decimal, rounded as printf's "%.1f" rounds it. to_chars
// needs no locale and far less stack than printf's float formatting (this
// runs at the end of every download, on a connection thread's small stack).
std::string OneDecimal(double value) {
  char text[32];
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return std::string(text, end.ec == std::errc() ? end.ptr : text);
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Past 1023.95 the one decimal would show "1024.0": the next unit reads better.
  while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  return OneDecimal(value) + " " + kUnits[unit];
}

std::string FormatDuration(double seconds) {
  if (seconds < 59.95) return OneDecimal(std::max(0.0, seconds)) + " s";
  auto whole = static_cast<uint64_t>(std::llround(seconds));
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace text
