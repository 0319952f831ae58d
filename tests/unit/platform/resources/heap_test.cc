#include "platform/resources/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace resources {
namespace {

// This process's resident memory, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The default release gives the heap's free pages back: 64 MiB freed below
// a block still in use stay with the process until it runs.
TEST(GiveFreeHeapBackTest, GivesTheFreePagesBelowTheTopBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory by design";
#endif
  constexpr size_t kBlock = 4096;  // below any mmap threshold: on the heap
  constexpr size_t kBlocks = 16384;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, kBlock);
  }
  // The last block keeps the heap's top in use: freeing the others does not
  // shrink the heap.
  for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  const long before = ResidentKiB();
  GiveFreeHeapBack();
  const long after = ResidentKiB();
  std::free(blocks.back());
  EXPECT_LT(after, before - 48 * 1024) << "KiB resident before " << before << ", after " << after;
}

// Blocks from the threshold on are mapped on their own, and stay so after
// one of them is freed (left to itself, the allocator would raise its
// threshold to the freed block's size).
TEST(MapBlocksFromTest, BlocksFromTheThresholdAreMappedEvenAfterAFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has its own";
#endif
  // In a process of its own: free chunks that earlier tests left on this
  // heap could serve the blocks without a mapping.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr size_t kThreshold = 128 * 1024;
        MapBlocksFrom(kThreshold);
        void* large = std::malloc(4 * kThreshold);
        if (large == nullptr) std::_Exit(2);
        std::free(large);
        const size_t mappedBefore = mallinfo2().hblks;
        void* next = std::malloc(2 * kThreshold);
        if (next == nullptr) std::_Exit(2);
        const size_t mappedAfter = mallinfo2().hblks;
        std::free(next);
        // 1: a block of twice the threshold is not mapped
        std::_Exit(mappedAfter == mappedBefore + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace resources
