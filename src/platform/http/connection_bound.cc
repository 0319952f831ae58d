/*
 * Turns the limits the process runs under into a number of connections. ReadProcessLimits gathers
 * them from rlimits, /proc, the cgroup and sysconf, with 0 standing for a limit that is unknown or
 * unlimited. BoundConnections then does only arithmetic on those values and the given costs: it
 * starts from the ceiling and lowers it for each known limit that allows fewer, keeping the name
 * of the one that decided.
 */
#include "platform/http/connection_bound.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace http {
namespace {

// The first number in `path` ("max" and unreadable files give 0).
uint64_t ReadNumber(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

// The least of the known (non-zero) values, or 0.
uint64_t LeastKnown(std::initializer_list<uint64_t> values) {
  uint64_t least = 0;
  for (uint64_t value : values) {
    if (value != 0 && (least == 0 || value < least)) least = value;
  }
  return least;
}

// The soft limit; no limit becomes 0, so that LeastKnown and BoundConnections pass over it.
uint64_t RlimitValue(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// The process's cgroup (v2) folder, or "".
std::string CgroupFolder() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // The v2 entry: "0::/a/b" gives "/sys/fs/cgroup/a/b".
    if (line.compare(0, 3, "0::") == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "";
}

}  // namespace

ProcessLimits ReadProcessLimits() {
  ProcessLimits limits;
  limits.openFiles = RlimitValue(RLIMIT_NOFILE);
  std::string cgroup = CgroupFolder();
  uint64_t pidsMax = 0;
  uint64_t memoryMax = 0;
  if (!cgroup.empty()) {
    pidsMax = ReadNumber((cgroup + "/pids.max").c_str());
    memoryMax = ReadNumber((cgroup + "/memory.max").c_str());
  }
  limits.threads =
      LeastKnown({ReadNumber("/proc/sys/kernel/threads-max"),
                  ReadNumber("/proc/sys/kernel/pid_max"), RlimitValue(RLIMIT_NPROC), pidsMax});
  limits.mappings = ReadNumber("/proc/sys/vm/max_map_count");
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which the casts would turn into a huge size.
  uint64_t physical = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : 0;
  limits.memoryBytes = LeastKnown({physical, memoryMax});
  return limits;
}

ConnectionBound BoundConnections(const ProcessLimits& limits, const ConnectionCosts& costs) {
  ConnectionBound bound{static_cast<unsigned>(costs.ceiling), "the built-in ceiling"};
  auto consider = [&bound](uint64_t known, uint64_t allowed, const char* what) {
    // Tests the limit itself, not `allowed`: a known limit wholly used up by reserves still
    // counts, and is raised to one connection.
    if (known == 0) return;
    allowed = std::max<uint64_t>(allowed, 1);
    // On a tie the earlier name stays; being below an unsigned also makes the cast lossless.
    if (allowed < bound.connections) {
      bound.connections = static_cast<unsigned>(allowed);
      bound.limitedBy = what;
    }
  };
  // Stops at 0, where unsigned subtraction would wrap to a huge allowance.
  auto above = [](uint64_t value, uint64_t reserved) {
    return value > reserved ? value - reserved : 0;
  };
  // With 1000 files and 100 reserved and kept together, 900 * 2 / 3 allows 600 connections.
  consider(limits.openFiles, above(limits.openFiles, costs.reservedFiles + costs.keptFiles) * 2 / 3,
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

}  // namespace http
