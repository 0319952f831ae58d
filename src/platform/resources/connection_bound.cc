/*
 * Starts from the ceiling and lowers it for each known limit that allows fewer connections,
 * recording which one decided.
 */
#include "platform/resources/connection_bound.h"

#include <algorithm>
#include <cstdint>

namespace resources {

ConnectionBound BoundConnections(const ProcessLimits& limits, const ConnectionCosts& costs) {
  ConnectionBound bound{static_cast<unsigned>(costs.ceiling), "the built-in ceiling"};
  auto consider = [&bound](uint64_t known, uint64_t allowed, const char* what) {
    // An unknown limit is skipped, whereas a known one used up by its reserve still counts and
    // allows 1.
    if (known == 0) return;
    allowed = std::max<uint64_t>(allowed, 1);
    if (allowed < bound.connections) {
      bound.connections = static_cast<unsigned>(allowed);
      bound.limitedBy = what;
    }
  };
  auto above = [](uint64_t value, uint64_t reserved) {
    return value > reserved ? value - reserved : 0;
  };
  // With 1024 descriptors and 64 reserved, 960 * 2 / 3 allows 640 connections: 640 sockets and 320
  // files.
  consider(limits.openFiles, above(limits.openFiles, costs.reservedFiles) * 2 / 3,
           "the open-file limit");
  consider(limits.threads, above(limits.threads, costs.reservedThreads), "the thread limit");
  consider(
      limits.mappings,
      above(limits.mappings, costs.reservedMappings) / std::max<uint64_t>(costs.mappingsEach, 1),
      "the memory-mapping limit");
  consider(limits.memoryBytes, limits.memoryBytes / std::max<uint64_t>(costs.memoryEach, 1),
           "memory");
  return bound;
}

}  // namespace resources
