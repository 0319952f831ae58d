// Quantities as people read them: bytes in binary units, durations in
// seconds, minutes and hours. Pure, thread-safe.
#ifndef PLATFORM_TEXT_UNITS_H_
#define PLATFORM_TEXT_UNITS_H_

#include <cstdint>
#include <string>

namespace text {

// "512 B", "4.0 KiB", "412.5 MiB", "1.2 GiB" (binary units, one decimal).
std::string FormatBytes(uint64_t bytes);
// "0.4 s", "11.3 s", "4 min 3 s", "1 h 2 min".
std::string FormatDuration(double seconds);

}  // namespace text

#endif  // PLATFORM_TEXT_UNITS_H_
