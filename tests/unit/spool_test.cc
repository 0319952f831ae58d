#include "platform/http/spool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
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
  for (const Row& row : rows) {
    std::string expected;
    {
      http::SpooledFile file(dir.path());
      for (size_t size : row.chunks) {
        std::string chunk(size, '\0');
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
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"taken"}) << "no hidden file left";
}

// The mode comes from the umask read at start-up: with a umask of 0 the
// kernel takes nothing away, so the mode the spool asks for is what shows.
TEST(SpooledFileTest, StoredFileModeIsWhatTheCapturedUmaskAllows) {
  struct Row {
    mode_t umask;
    mode_t expected;
  } rows[] = {{0, 0666}, {002, 0664}, {077, 0600}};
  for (const Row& row : rows) {
    TempDir dir;
    const mode_t old = umask(row.umask);
    http::SpooledFile::CaptureUmask();
    {
      http::SpooledFile file(dir.path());
      file.Append("x", 1);
      file.CommitAs(dir.Sub("m"));
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.Sub("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.expected) << "umask " << std::oct << row.umask;
  }
  http::SpooledFile::CaptureUmask();  // the process's own umask again
}

}  // namespace
