// What this process may hold, as the system limits it: open files, threads,
// memory mappings and memory, read from getrlimit, /proc and the cgroups;
// and the one limit the process raises itself, that of open files.
//
// Stateless; ReadProcessLimits may be called from any thread.
#ifndef PLATFORM_RESOURCES_PROCESS_LIMITS_H_
#define PLATFORM_RESOURCES_PROCESS_LIMITS_H_

#include <cstdint>
#include <string>

namespace resources {

// What the process can hold; 0 means "no limit known".
struct ProcessLimits {
  uint64_t openFiles = 0;    // soft RLIMIT_NOFILE
  uint64_t threads = 0;      // the least of threads-max, pid_max, RLIMIT_NPROC, pids.max
  uint64_t mappings = 0;     // vm.max_map_count
  uint64_t memoryBytes = 0;  // the least of physical memory and the cgroup's memory limit
};

// Where the limits are read; tests point them at folders of their own.
struct LimitSources {
  std::string proc = "/proc";             // self/cgroup, sys/kernel/..., sys/vm/...
  std::string cgroup = "/sys/fs/cgroup";  // where the cgroup hierarchies are mounted
};

// Reads the limits of this process from getrlimit, /proc and its cgroups:
// v2 (the "0::" line of self/cgroup: memory.max, pids.max under `cgroup`)
// and v1 (the "memory" and "pids" controllers' lines: memory.limit_in_bytes
// and pids.max under `cgroup`/memory and `cgroup`/pids). A cgroup's limit
// counts along with its ancestors'; a folder that is not there (a cgroup
// path outside the container's view) gives way to the hierarchy's root.
// Physical memory comes from sysconf.
ProcessLimits ReadProcessLimits(const LimitSources& sources = {});

// Raises the soft limit of open files to the hard limit; a failure leaves
// the soft limit as it was. Called once, before any thread starts.
void RaiseFileLimit();

}  // namespace resources

#endif  // PLATFORM_RESOURCES_PROCESS_LIMITS_H_
