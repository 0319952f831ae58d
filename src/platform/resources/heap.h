// The heap's settings for this process and giving its free memory back:
// glibc's allocator (mallopt, malloc_trim).
//
// MapBlocksFrom is called once, before any thread starts; GiveFreeHeapBack
// from any thread.
#ifndef PLATFORM_RESOURCES_HEAP_H_
#define PLATFORM_RESOURCES_HEAP_H_

#include <cstddef>

namespace resources {

// Blocks of `bytes` and more are mapped on their own and unmapped when
// freed, so that a large buffer's memory goes back to the system with it.
// The threshold stays fixed: left to itself, the allocator raises it after
// the first such block is freed, and later ones stay on the heap.
void MapBlocksFrom(size_t bytes);

// Gives the heap's free memory back to the system (malloc_trim): the free
// pages of every arena, not only those at the top of the main heap.
void GiveFreeHeapBack();

}  // namespace resources

#endif  // PLATFORM_RESOURCES_HEAP_H_
