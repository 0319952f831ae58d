#include "platform/download/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace download {
namespace {

struct Opened {
  std::string path;
  struct stat st {};
  std::shared_ptr<files::Fd> fd;
};

Opened Open(const TempDir& dir, const std::string& name) {
  Opened file;
  file.path = dir.Sub(name);
  file.fd = std::make_shared<files::Fd>(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file.fd->valid()) << name;
  EXPECT_EQ(::fstat(file.fd->get(), &file.st), 0);
  return file;
}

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

// Two small files, "a" and "b", open.
class OpenFileCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a", "aaa");
    dir_.Write("b", "bbb");
    a_ = Open(dir_, "a");
    b_ = Open(dir_, "b");
  }
  TempDir dir_;
  Opened a_;
  Opened b_;
};

TEST_F(OpenFileCacheTest, FindsOnlyTheSamePathInTheSameState) {
  OpenFileCache cache(64);
  cache.Keep(a_.path, a_.st, a_.fd);
  EXPECT_EQ(cache.Find(a_.path, a_.st).fd, a_.fd);
  EXPECT_EQ(cache.Find(b_.path, b_.st).fd, nullptr) << "never kept";
  EXPECT_EQ(cache.Find(b_.path, a_.st).fd, nullptr) << "another path with a's state";
  struct stat grown = a_.st;
  grown.st_size++;
  EXPECT_EQ(cache.Find(a_.path, grown).fd, nullptr);
}

TEST_F(OpenFileCacheTest, ASlotTakenByAnotherFileDropsTheOldDescriptor) {
  OpenFileCache cache(1);  // every path shares the one slot
  int aFd = a_.fd->get();
  cache.Keep(a_.path, a_.st, std::move(a_.fd));
  cache.Keep(b_.path, b_.st, b_.fd);
  EXPECT_EQ(cache.Find(a_.path, a_.st).fd, nullptr);
  EXPECT_EQ(cache.Find(b_.path, b_.st).fd, b_.fd);
  // Nobody held a's descriptor any more: it was closed.
  EXPECT_EQ(::fcntl(aFd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(OpenFileCacheTest, ADescriptorInUseOutlivesItsSlot) {
  OpenFileCache cache(1);
  cache.Keep(a_.path, a_.st, a_.fd);
  std::shared_ptr<files::Fd> inUse = cache.Find(a_.path, a_.st).fd;
  ASSERT_NE(inUse, nullptr);
  cache.Keep(b_.path, b_.st, b_.fd);
  a_.fd.reset();
  char byte = 0;
  EXPECT_EQ(::pread(inUse->get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
}

TEST(OpenFileCacheConcurrencyTest, ConcurrentFindsAndKeepsStayConsistent) {
  TempDir dir;
  std::vector<Opened> files;
  for (int i = 0; i < 4; ++i) dir.Write("f" + std::to_string(i), std::string(i + 1, 'x'));
  for (int i = 0; i < 4; ++i) files.push_back(Open(dir, "f" + std::to_string(i)));
  OpenFileCache cache(2);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const Opened& file = files[(t + i) % files.size()];
        if (i % 3 == 0) cache.Keep(file.path, file.st, file.fd);
        std::shared_ptr<files::Fd> found = cache.Find(file.path, file.st).fd;
        if (found != nullptr && found != file.fd) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "a path was given another file's descriptor";
}

// Version `version` of the file named by `path`, as a writer keeps it: a
// state of its own (the version as its change time), and the same text in
// a descriptor of its own and in the bytes, so that a reader can tell
// whether what it was given belongs together.
struct Version {
  struct stat st {};
  std::string text;
};

Version VersionOf(int path, int version) {
  Version kept;
  kept.st.st_ino = static_cast<ino_t>(path + 1);
  kept.st.st_mode = S_IFREG | 0644;
  kept.st.st_ctim = {1, version};
  kept.text = "file " + std::to_string(path) + ", version " + std::to_string(version);
  kept.st.st_size = static_cast<off_t>(kept.text.size());
  return kept;
}

std::shared_ptr<files::Fd> MemoryFileWith(const std::string& text) {
  auto fd = std::make_shared<files::Fd>(::memfd_create("kept", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

// What a descriptor reads from its start; empty when it cannot be read.
std::string TextAt(const files::Fd& fd) {
  char buffer[64];
  const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, 0);
  return got < 0 ? std::string() : std::string(buffer, static_cast<size_t>(got));
}

// Readers ask for the version last kept of a few paths sharing two slots while
// a writer keeps replacing them, freeing each old version as it goes. A hit
// must give the very version asked for, its descriptor open on that version's
// text: never another path's file, an older or newer version, a descriptor and
// bytes of two versions, or a freed one.
TEST(OpenFileCacheConcurrencyTest, ConcurrentReplacementsNeverTearOrFreeAnEntryInUse) {
  constexpr int kPaths = 4;
  constexpr int kVersions = 1500;  // per path
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("/kept/" + std::to_string(i));
  OpenFileCache cache(2);
  std::vector<std::atomic<int>> latest(kPaths);
  std::atomic<bool> writing{true};
  std::atomic<long> hits{0};
  std::atomic<long> wrong{0};
  auto read = [&](int reader) {
    for (long i = reader; writing.load(); ++i) {
      const int path = static_cast<int>(i % kPaths);
      const Version asked = VersionOf(path, latest[path].load());
      const KeptFile found = cache.Find(paths[path], asked.st);
      if (found.fd == nullptr) continue;
      hits++;
      if (found.bytes == nullptr || *found.bytes != asked.text || TextAt(*found.fd) != asked.text)
        wrong++;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(read, r);
  for (int version = 1; version <= kVersions; ++version) {
    for (int path = 0; path < kPaths; ++path) {
      const Version kept = VersionOf(path, version);
      auto bytes = std::make_shared<const std::string>(kept.text);
      cache.Keep(paths[path], kept.st, MemoryFileWith(kept.text), bytes);
      latest[path].store(version);
    }
  }
  writing.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << hits.load() << " hits";
  EXPECT_GT(hits.load(), 0) << "the readers never found a version kept";
}

}  // namespace
}  // namespace download
