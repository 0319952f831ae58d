/*
 * Checks how process limits turn into a number of connections and the name of the limit that
 * decided it. BoundConnections is first given made-up limits, then those ReadProcessLimits finds
 * for the running process, where only the range of the result can be checked.
 */
#include "platform/resources/connection_bound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace resources {
namespace {

struct BoundRow {
  const char* what;
  ProcessLimits limits;
  unsigned connections;
  std::string limitedBy;
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(BoundConnectionsTest, TheScarcestResourceDecides) {
  // Limits are listed as open files, threads, mappings, memory; 0 means unknown and drops that
  // term. Worked through: (256 - 64) * 2 / 3 = 128 by descriptors, 1064 - 64 = 1000 by threads,
  // (5024 - 1024) / 2 = 2000 by mappings, and 256 MiB / 128 KiB = 2048 by memory.
  const std::vector<BoundRow> rows = {
      // 64 descriptors kept back; a socket each and half a file: 2/3 of the
      // rest.
      {"descriptors", {256, 100000, 65530, 24 * kGiB}, 128, "the open-file limit"},
      {"default descriptors", {20000, 192705, 65530, 24 * kGiB}, 13290, "the open-file limit"},
      {"threads", {1 << 20, 1064, 65530, 24 * kGiB}, 1000, "the thread limit"},
      {"mappings: a stack and a guard each",
       {1 << 20, 1 << 20, 5024, 24 * kGiB},
       2000,
       "the memory-mapping limit"},
      {"memory: 128 KiB each", {1 << 20, 1 << 20, 1 << 24, kGiB / 4}, 2048, "memory"},
      {"nothing known", {0, 0, 0, 0}, 1000000, "the built-in ceiling"},
      {"descriptors unknown, threads known", {0, 564, 0, 0}, 500, "the thread limit"},
      {"less than the reserve still allows one",
       {10, 100000, 65530, 24 * kGiB},
       1,
       "the open-file limit"},
  };
  for (const BoundRow& row : rows) {
    ConnectionBound bound = BoundConnections(row.limits);
    EXPECT_EQ(bound.connections, row.connections) << row.what;
    EXPECT_EQ(bound.limitedBy, row.limitedBy) << row.what;
  }
}

TEST(BoundConnectionsTest, ThisProcessHasLimitsThatAllowConnections) {
  ProcessLimits limits = ReadProcessLimits();
  EXPECT_GT(limits.openFiles, 0u);
  EXPECT_GT(limits.threads, 0u);
  EXPECT_GT(limits.memoryBytes, 0u);
  ConnectionBound bound = BoundConnections(limits);
  EXPECT_GE(bound.connections, 1u);
  EXPECT_LT(bound.connections, limits.openFiles);
}

}  // namespace
}  // namespace resources
