#include "platform/download/small_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace download {
namespace {

TEST(SameFileStateTest, EveryFieldThatDescribesTheFileCounts) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_mode = S_IFREG | 0644;
  base.st_uid = 3;
  base.st_gid = 4;
  base.st_size = 5;
  base.st_mtim = {6, 7};
  base.st_ctim = {8, 9};
  EXPECT_TRUE(SameFileState(base, base));
  struct Row {
    const char* what;
    void (*change)(struct stat&);
  };
  const std::vector<Row> rows = {
      {"device", [](struct stat& s) { s.st_dev++; }},
      {"inode", [](struct stat& s) { s.st_ino++; }},
      {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0600; }},
      {"owner", [](struct stat& s) { s.st_uid++; }},
      {"group", [](struct stat& s) { s.st_gid++; }},
      {"size", [](struct stat& s) { s.st_size++; }},
      {"modified, seconds", [](struct stat& s) { s.st_mtim.tv_sec++; }},
      {"modified, nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec++; }},
      {"changed, seconds", [](struct stat& s) { s.st_ctim.tv_sec++; }},
      {"changed, nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec++; }},
  };
  for (const Row& row : rows) {
    struct stat other = base;
    row.change(other);
    EXPECT_FALSE(SameFileState(base, other)) << row.what;
    EXPECT_FALSE(SameFileState(other, base)) << row.what;
  }
  struct stat accessed = base;
  accessed.st_atim = {100, 100};  // reading a file changes nothing that is served
  EXPECT_TRUE(SameFileState(base, accessed));
}

// The state of a file `path` (a number) in version `version`: its own inode
// and change time.
struct stat StateOf(int path, int version = 1) {
  struct stat st {};
  st.st_ino = static_cast<ino_t>(path + 1);
  st.st_mode = S_IFREG | 0644;
  st.st_ctim = {1, version};
  return st;
}

std::shared_ptr<const std::string> BytesOf(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

TEST(SmallFileCacheTest, FindsOnlyTheSamePathInTheSameState) {
  SmallFileCache cache(64);
  auto a = BytesOf("aaa");
  cache.Keep("/a", StateOf(0), a);
  EXPECT_EQ(cache.Find("/a", StateOf(0)), a);
  EXPECT_EQ(cache.Find("/b", StateOf(1)), nullptr) << "never kept";
  EXPECT_EQ(cache.Find("/b", StateOf(0)), nullptr) << "another path with a's state";
  EXPECT_EQ(cache.Find("/a", StateOf(0, 2)), nullptr) << "a's path, changed since";
  struct stat grown = StateOf(0);
  grown.st_size++;
  EXPECT_EQ(cache.Find("/a", grown), nullptr);
}

TEST(SmallFileCacheTest, KeepingAPathAgainReplacesWhatWasKeptForIt) {
  SmallFileCache cache(1);
  cache.Keep("/a", StateOf(0, 1), BytesOf("old"));
  auto fresh = BytesOf("new");
  cache.Keep("/a", StateOf(0, 2), fresh);
  EXPECT_EQ(cache.Find("/a", StateOf(0, 2)), fresh);
  EXPECT_EQ(cache.Find("/a", StateOf(0, 1)), nullptr);
  // The path took one place: kWays - 1 other files still fit beside it.
  for (int path = 1; path < static_cast<int>(SmallFileCache::kWays); ++path) {
    cache.Keep("/" + std::to_string(path), StateOf(path), BytesOf("x"));
  }
  EXPECT_EQ(cache.Find("/a", StateOf(0, 2)), fresh);
}

// Files that share one bucket do not push each other out while they fit in
// it; past that, the one used least recently gives way.
TEST(SmallFileCacheTest, ABucketKeepsItsFilesAndDropsTheLeastRecentlyUsed) {
  SmallFileCache cache(1);  // every path shares the one bucket
  constexpr int kWays = static_cast<int>(SmallFileCache::kWays);
  for (int path = 0; path < kWays; ++path) {
    cache.Keep("/" + std::to_string(path), StateOf(path), BytesOf(std::to_string(path)));
  }
  // Two hot files asked for in turn, many times: both stay.
  for (int round = 0; round < 100; ++round) {
    ASSERT_NE(cache.Find("/0", StateOf(0)), nullptr) << "round " << round;
    ASSERT_NE(cache.Find("/1", StateOf(1)), nullptr) << "round " << round;
  }
  for (int path = 0; path < kWays; ++path) {
    EXPECT_NE(cache.Find("/" + std::to_string(path), StateOf(path)), nullptr) << path;
  }
  // /0 is now the least recently used: a new file takes its place.
  cache.Keep("/new", StateOf(kWays), BytesOf("new"));
  EXPECT_EQ(cache.Find("/0", StateOf(0)), nullptr);
  EXPECT_NE(cache.Find("/new", StateOf(kWays)), nullptr);
  for (int path = 1; path < kWays; ++path) {
    EXPECT_NE(cache.Find("/" + std::to_string(path), StateOf(path)), nullptr) << path;
  }
}

TEST(SmallFileCacheTest, SettledOnlyAfterTheSettlingTimeSinceTheLastChange) {
  SmallFileCache cache(1, std::chrono::seconds(2));
  struct stat st = StateOf(0);
  st.st_ctim = {100, 500};
  EXPECT_FALSE(cache.Settled(st, {101, 999999999}));
  EXPECT_FALSE(cache.Settled(st, {102, 499}));
  EXPECT_TRUE(cache.Settled(st, {102, 500}));
  EXPECT_TRUE(cache.Settled(st, {200, 0}));
}

// Readers ask for the version last kept of the paths of one bucket while a
// writer keeps replacing them, and now and then keeps another file that
// pushes one of them out. A hit must give the very version asked for: never
// another path's bytes, an older or newer version, or freed memory (the
// sanitizers' runs see that).
TEST(SmallFileCacheConcurrencyTest, ConcurrentReplacementsNeverGiveAnotherVersion) {
  constexpr int kPaths = static_cast<int>(SmallFileCache::kWays);
  constexpr int kVersions = 1500;  // per path
  auto text = [](int path, int version) {
    return "file " + std::to_string(path) + ", version " + std::to_string(version);
  };
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("/kept/" + std::to_string(i));
  SmallFileCache cache(1);
  std::vector<std::atomic<int>> latest(kPaths);
  std::atomic<bool> writing{true};
  std::atomic<long> hits{0};
  std::atomic<long> wrong{0};
  auto read = [&](int reader) {
    for (long i = reader; writing.load(); ++i) {
      const int path = static_cast<int>(i % kPaths);
      const int version = latest[path].load();
      std::shared_ptr<const std::string> found = cache.Find(paths[path], StateOf(path, version));
      if (found == nullptr) continue;
      hits++;
      if (*found != text(path, version)) wrong++;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(read, r);
  for (int version = 1; version <= kVersions; ++version) {
    for (int path = 0; path < kPaths; ++path) {
      cache.Keep(paths[path], StateOf(path, version), BytesOf(text(path, version)));
      latest[path].store(version);
    }
    if (version % 10 == 0) cache.Keep("/other", StateOf(kPaths), BytesOf("other"));
    // time for the readers to find this version
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  writing.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << hits.load() << " hits";
  EXPECT_GT(hits.load(), 0) << "the readers never found a version kept";
}

}  // namespace
}  // namespace download
