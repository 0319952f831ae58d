/*
 * Sets glibc's threshold for mapped blocks and trims free heap memory.
 */
#include "platform/resources/heap.h"

#include <malloc.h>

#include <climits>
#include <cstddef>

namespace resources {

void MapBlocksFrom(size_t bytes) {
  // mallopt takes an int, so larger sizes are capped.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes < INT_MAX ? bytes : INT_MAX));
}

void GiveFreeHeapBack() { malloc_trim(0); }

}  // namespace resources
