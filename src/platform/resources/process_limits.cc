#include "platform/resources/process_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace resources {
namespace {

// The first number in `path` ("max" and unreadable files give 0).
uint64_t ReadNumber(const std::string& path) {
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

uint64_t RlimitValue(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// The process's cgroup paths from `proc`/self/cgroup: the v2 one ("0::PATH")
// and the v1 ones of the memory and pids controllers ("N:a,memory:PATH");
// "" where there is none.
struct CgroupPaths {
  std::string unified;
  std::string memory;
  std::string pids;
};

CgroupPaths ReadCgroupPaths(const std::string& proc) {
  CgroupPaths paths;
  std::ifstream in(proc + "/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers == ",,") paths.unified = path;
    if (controllers.find(",memory,") != std::string::npos) paths.memory = path;
    if (controllers.find(",pids,") != std::string::npos) paths.pids = path;
  }
  return paths;
}

// The least known `file` of the cgroup at `path` under the hierarchy's
// `root` and of its ancestors; the root's alone when the folder is not
// there. 0: none known, or no cgroup.
uint64_t CgroupLimit(const std::string& root, std::string path, const char* file) {
  if (path.empty()) return 0;
  if (path.find("..") != std::string::npos || ::access((root + path).c_str(), F_OK) != 0) {
    path = "/";
  }
  uint64_t least = 0;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string folder = path == "/" ? root : root + path;
    least = LeastKnown({least, ReadNumber(folder + "/" + file)});
    if (path == "/" || path.empty()) return least;
    path.erase(path.rfind('/') + 1);
  }
}

}  // namespace

ProcessLimits ReadProcessLimits(const LimitSources& sources) {
  ProcessLimits limits;
  limits.openFiles = RlimitValue(RLIMIT_NOFILE);
  const CgroupPaths cgroup = ReadCgroupPaths(sources.proc);
  const uint64_t pidsMax =
      LeastKnown({CgroupLimit(sources.cgroup, cgroup.unified, "pids.max"),
                  CgroupLimit(sources.cgroup + "/pids", cgroup.pids, "pids.max")});
  const uint64_t memoryMax =
      LeastKnown({CgroupLimit(sources.cgroup, cgroup.unified, "memory.max"),
                  CgroupLimit(sources.cgroup + "/memory", cgroup.memory, "memory.limit_in_bytes")});
  limits.threads = LeastKnown({ReadNumber(sources.proc + "/sys/kernel/threads-max"),
                               ReadNumber(sources.proc + "/sys/kernel/pid_max"),
                               RlimitValue(RLIMIT_NPROC), pidsMax});
  limits.mappings = ReadNumber(sources.proc + "/sys/vm/max_map_count");
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t physical = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : 0;
  limits.memoryBytes = LeastKnown({physical, memoryMax});
  return limits;
}

void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace resources
