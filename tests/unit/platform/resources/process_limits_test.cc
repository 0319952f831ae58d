/*
 * Checks how the limits of the process are read from /proc and cgroup files, and how the limit of
 * open files is raised. Most tests build a small file tree with FakeSystem and pass its two roots
 * to ReadProcessLimits, so the cgroup layout can differ from case to case. Physical memory is not
 * faked: the expected values use the machine's real figure. The last test works on the real limit
 * of the test process and therefore puts it back.
 */
#include "platform/resources/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace resources {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A /proc and a cgroup mount of a test's own, in a temporary folder.
class FakeSystem {
 public:
  // These are the files every case starts with. There is no proc/self/cgroup among them, so a case
  // that adds none runs without a cgroup limit.
  FakeSystem() {
    Write("proc/sys/kernel/threads-max", "100000\n");
    Write("proc/sys/kernel/pid_max", "90000\n");
    Write("proc/sys/vm/max_map_count", "65530\n");
  }
  void Write(const std::string& path, const std::string& content) {
    // The parent folders are created first because the paths are nested, such as
    // cgroup/user.slice/lanpass/memory.max.
    std::filesystem::path file = std::filesystem::path(folder_.path()) / path;
    std::filesystem::create_directories(file.parent_path());
    folder_.Write(path, content);
  }
  LimitSources sources() const { return {folder_.Sub("proc"), folder_.Sub("cgroup")}; }

 private:
  TempDir folder_;
};

uint64_t PhysicalMemory() {
  // Both factors are widened before the multiplication, so the product is computed in 64 bits even
  // where long has 32.
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The memory term is the least of physical memory and the cgroup's limit:
// cgroup v2's memory.max (a number, or "max" for none) and cgroup v1's
// memory.limit_in_bytes (a huge number for none), of the process's own
// cgroup or an ancestor's.
TEST(ReadProcessLimitsTest, MemoryIsTheLeastOfPhysicalAndTheCgroupLimit) {
  const uint64_t physical = PhysicalMemory();
  // The largest cgroup limit that has to win is 1 GiB; with less physical memory than that, the
  // expected values would be wrong.
  ASSERT_GT(physical, 2 * kGiB) << "the rows assume more than 2 GiB of memory";
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t memoryBytes;
  };
  // Lines of /proc/self/cgroup read id:controllers:path. The memory controller sits on a v1
  // hierarchy here, and the "0::" line is the v2 one, which holds no limit in these cases.
  const std::string v1Only = "4:memory:/lanpass/a\n1:cpu:/\n0::/\n";
  // This is 2^63 - 4096, far above any physical memory, so taking the least value discards it
  // without a special case.
  const std::string unlimitedV1 = "9223372036854771712\n";
  const std::vector<Row> rows = {
      {"v2: memory.max",
       {{"proc/self/cgroup", "0::/user.slice/lanpass\n"},
        {"cgroup/user.slice/lanpass/memory.max", "1073741824\n"}},
       kGiB},
      {"v2: memory.max of an ancestor",
       {{"proc/self/cgroup", "0::/user.slice/lanpass\n"},
        {"cgroup/user.slice/memory.max", "536870912\n"},
        {"cgroup/user.slice/lanpass/memory.max", "max\n"}},
       kGiB / 2},
      {"v2: max",
       {{"proc/self/cgroup", "0::/lanpass\n"}, {"cgroup/lanpass/memory.max", "max\n"}},
       physical},
      {"v2: more than physical",
       {{"proc/self/cgroup", "0::/lanpass\n"},
        {"cgroup/lanpass/memory.max", std::to_string(physical * 2) + "\n"}},
       physical},
      {"v1: memory.limit_in_bytes",
       {{"proc/self/cgroup", v1Only},
        {"cgroup/memory/memory.limit_in_bytes", unlimitedV1},
        {"cgroup/memory/lanpass/memory.limit_in_bytes", unlimitedV1},
        {"cgroup/memory/lanpass/a/memory.limit_in_bytes", "805306368\n"}},
       3 * kGiB / 4},
      {"v1: a controller named with others",
       {{"proc/self/cgroup", "5:memory,hugetlb:/a\n0::/\n"},
        {"cgroup/memory/a/memory.limit_in_bytes", "805306368\n"}},
       3 * kGiB / 4},
      {"v1: no limit",
       {{"proc/self/cgroup", v1Only},
        {"cgroup/memory/lanpass/a/memory.limit_in_bytes", unlimitedV1}},
       physical},
      {"v1: the cgroup's folder out of view, the mount's root read",
       {{"proc/self/cgroup", "4:memory:/elsewhere/b\n0::/\n"},
        {"cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
       kGiB / 4},
      {"no cgroup file", {}, physical},
  };
  for (const Row& row : rows) {
    // A new tree for each row, so that files of one row cannot limit the next.
    FakeSystem system;
    for (const auto& [path, content] : row.files) system.Write(path, content);
    ProcessLimits limits = ReadProcessLimits(system.sources());
    EXPECT_EQ(limits.memoryBytes, row.memoryBytes) << row.what;
  }
}

// The thread term is the least of threads-max, pid_max and the cgroup's
// pids.max (v2 or v1); the mapping term is max_map_count.
TEST(ReadProcessLimitsTest, ThreadsAndMappingsComeFromProcAndTheCgroup) {
  {
    FakeSystem system;
    ProcessLimits limits = ReadProcessLimits(system.sources());
    // pid_max is 90000 and threads-max 100000, so the smaller one is the upper bound.
    EXPECT_LE(limits.threads, 90000u);
    EXPECT_GT(limits.threads, 0u);
    EXPECT_EQ(limits.mappings, 65530u);
  }
  {
    FakeSystem system;
    system.Write("proc/self/cgroup", "0::/lanpass\n");
    system.Write("cgroup/lanpass/pids.max", "700\n");
    EXPECT_EQ(ReadProcessLimits(system.sources()).threads, 700u);
  }
  {
    FakeSystem system;
    system.Write("proc/self/cgroup", "8:pids:/lanpass\n0::/\n");
    // Under v1 the controller has a folder of its own below the mount, here pids, whereas v2 keeps
    // pids.max directly in the cgroup's folder.
    system.Write("cgroup/pids/lanpass/pids.max", "600\n");
    EXPECT_EQ(ReadProcessLimits(system.sources()).threads, 600u);
  }
}

// The soft limit of open files is raised to the hard one.
TEST(RaiseFileLimitTest, TheSoftLimitOfOpenFilesBecomesTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of 64 or less, a soft limit of 64 could not be set or would leave nothing to
  // raise.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64)
    GTEST_SKIP() << "hard limit too low";
  rlimit lowered = before;
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The limit belongs to the whole process, so it is restored before the results are compared;
  // otherwise later tests in the same process would run with the raised one.
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace resources
