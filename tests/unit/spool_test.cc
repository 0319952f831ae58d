/*
 * Exercises http::SpooledFile through its life: construct it on a folder, Append bytes, then
 * either CommitAs a final path or let it go out of scope. The tests work in temporary folders and
 * compare what is on disk with what was appended. Several also list the folder's raw names, hidden
 * ones included, so a leftover working file shows up as an extra entry. The umask test changes
 * process-wide state and has to put it back for the tests after it.
 */
#include "platform/http/spool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files/file_system.h"
#include "temp_dir.h"

namespace {

TEST(SpooledFileTest, CommitsWholeContentUnderFinalName) {
  TempDir dir;
  struct Row {
    std::string label;
    std::vector<size_t> chunks;
  } rows[] = {
      {"empty", {}},
      {"one small chunk", {10}},
      {"many chunks across the buffer", {100000, 200000, 5, 300000}},
      {"one chunk larger than the buffer", {1 << 20}},
  };
  // The rows share one folder, so from the second row on the commit also replaces the previous
  // row's out.bin.
  for (const Row& row : rows) {
    std::string expected;
    {
      http::SpooledFile file(dir.path());
      for (size_t size : row.chunks) {
        std::string chunk(size, '\0');
        // The alphabet runs on across chunks, so a swapped or lost chunk shows: after 100000 bytes
        // (100000 % 26 = 4) the next chunk starts at 'e'.
        for (size_t i = 0; i < size; ++i)
          chunk[i] = static_cast<char>('a' + (expected.size() + i) % 26);
        file.Append(chunk.data(), chunk.size());
        expected += chunk;
      }
      EXPECT_EQ(file.size(), expected.size()) << row.label;
      file.CommitAs(dir.Sub("out.bin"));
    }
    EXPECT_EQ(dir.Read("out.bin"), expected) << row.label;
    EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"out.bin"}) << row.label;
  }
}

TEST(SpooledFileTest, ReplacesExistingFileAtOnce) {
  TempDir dir;
  dir.Write("a.txt", "old content");
  http::SpooledFile file(dir.path());
  file.Append("new", 3);
  EXPECT_EQ(dir.Read("a.txt"), "old content") << "nothing visible before the commit";
  file.CommitAs(dir.Sub("a.txt"));
  EXPECT_EQ(dir.Read("a.txt"), "new");
}

TEST(SpooledFileTest, UncommittedLeavesNothingBehind) {
  TempDir dir;
  dir.Write("keep.txt", "keep");
  {
    http::SpooledFile file(dir.path());
    std::string big(600000, 'x');
    file.Append(big.data(), big.size());
  }
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(dir.Read("keep.txt"), "keep");
}

TEST(SpooledFileTest, MissingFolderFailsAtCommitAndTouchesNothing) {
  TempDir dir;
  // Neither the constructor nor Append may throw for a missing folder; the error has to wait for
  // CommitAs.
  http::SpooledFile file(dir.Sub("gone"));
  file.Append("abc", 3);
  EXPECT_THROW(file.CommitAs(dir.Sub("gone/x")), std::system_error);
  EXPECT_TRUE(ReaddirNames(dir.path()).empty());
}

TEST(SpooledFileTest, FolderInTheWayOfTheNameFailsCleanly) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Sub("taken").c_str(), 0755), 0);
  http::SpooledFile file(dir.path());
  file.Append("abc", 3);
  EXPECT_THROW(file.CommitAs(dir.Sub("taken")), std::system_error);
  // The spool object is still alive here, so the failed commit itself must have cleaned up, not
  // the destructor.
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"taken"}) << "no hidden file left";
}

// The mode comes from the umask read at start-up: with a umask of 0 the
// kernel takes nothing away, so the mode the spool asks for is what shows.
TEST(SpooledFileTest, StoredFileModeIsWhatTheCapturedUmaskAllows) {
  struct Row {
    mode_t umask;
    // 0666 with the umask bits cleared, for example 0666 & ~077 = 0600.
    mode_t expected;
  } rows[] = {{0, 0666}, {002, 0664}, {077, 0600}};
  for (const Row& row : rows) {
    TempDir dir;
    const mode_t old = umask(row.umask);
    // Has to follow the umask call above and precede the commit, as the spool works from the
    // captured value.
    http::SpooledFile::CaptureUmask();
    {
      http::SpooledFile file(dir.path());
      file.Append("x", 1);
      file.CommitAs(dir.Sub("m"));
    }
    // Restored before the ASSERT below, which can leave the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.Sub("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.expected) << "umask " << std::oct << row.umask;
  }
  http::SpooledFile::CaptureUmask();  // the process's own umask again
}

// A download of a name while uploads replace it again and again: every read
// finds the file, and finds one version whole (the versions differ in size
// and bytes, so a mix or a cut shows). Bounded in commits, reads and time.
TEST(SpooledFileConcurrentTest, ReadsDuringReplacementsSeeOneWholeVersion) {
  constexpr int kCommits = 1000;
  constexpr int kMinReads = 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  TempDir dir;
  const std::string path = dir.Sub("shared.bin");
  const std::string versions[] = {std::string(3000, 'o'), std::string(5000, 'n')};
  dir.Write("shared.bin", versions[0]);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Plain variables suffice for the failure records: only the reader writes them, and the main
  // thread looks after join.
  int missing = 0;
  int mixed = 0;
  std::string example;
  std::thread reader([&] {
    while (!done) {
      const files::ReadResult read = files::ReadFile(path);
      if (!read.content) {
        if (++missing == 1) example = read.error;
      } else if (*read.content != versions[0] && *read.content != versions[1]) {
        if (++mixed == 1) example = std::to_string(read.content->size()) + " bytes";
      }
      ++reads;
    }
  });
  int commits = 0;
  // Runs until both minimums are met; the deadline ends it even if the reader is starved.
  while ((commits < kCommits || reads < kMinReads) && std::chrono::steady_clock::now() < deadline) {
    http::SpooledFile file(dir.path());
    // The first commit picks index 1, the version not yet on disk, so every commit changes the
    // content.
    const std::string& version = versions[++commits % 2];
    file.Append(version.data(), version.size());
    file.CommitAs(path);
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0) << "reads that found no file, first: " << example;
  EXPECT_EQ(mixed, 0) << "reads of no whole version, first: " << example;
  EXPECT_GE(commits, kCommits);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"shared.bin"});
}

}  // namespace
