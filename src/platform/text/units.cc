#include "platform/text/units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace text {
namespace {

std::string Printf(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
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
  return Printf("%.1f", value) + " " + kUnits[unit];
}

std::string FormatDuration(double seconds) {
  if (seconds < 59.95) return Printf("%.1f", std::max(0.0, seconds)) + " s";
  auto whole = static_cast<uint64_t>(std::llround(seconds));
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace text
