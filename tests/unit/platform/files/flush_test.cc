/*
 * Exercises the flush helpers on real files in a temporary folder and on a pipe. The one-shot
 * calls are checked by what they return: 0, or the errno itself as the value. The write-behind
 * tests play the caller's part: write a piece, then tell the tracker where the file now ends, and
 * watch how far waited() follows. Its ends have to grow from call to call, as both loops here make
 * them.
 */
#include "platform/files/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "platform/files/fd.h"
#include "platform/files/file_system.h"
#include "temp_dir.h"

namespace {

TEST(ParentFolderTest, TheFolderHoldingTheLastEntry) {
  struct Row {
    std::string path;
    std::string parent;
  } rows[] = {
      {"a/b", "a"}, {"a/b/", "a"},      {"a//b", "a"},      {"b", "."},
      {"b/", "."},  {"/b", "/"},        {"/", "/"},         {"//b", "/"},
      {"./b", "."}, {"../x/y", "../x"}, {"/a/b/c", "/a/b"},
  };
  for (const Row& row : rows) EXPECT_EQ(files::ParentFolder(row.path), row.parent) << row.path;
}

TEST(FlushTest, FoldersAndFilesFlushAndFailuresAreErrnos) {
  TempDir dir;
  dir.Write("f.txt", "data");
  files::Fd file(::open(dir.Sub("f.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(files::FlushData(file.get()), 0);
  EXPECT_EQ(files::FlushFolderAt(dir.path()), 0);
  EXPECT_EQ(files::FlushFolderAt(dir.Sub("missing")), ENOENT);
  EXPECT_EQ(files::FlushFolderAt(dir.Sub("f.txt")), ENOTDIR);
  EXPECT_EQ(files::FlushData(-1), EBADF);
}

TEST(FlushTest, OnlyAFileSystemThatCannotIsExcused) {
  struct Row {
    int err;
    bool cannot;
  } rows[] = {{EINVAL, true},  {ENOTSUP, true}, {ENOSYS, true}, {EIO, false},
              {ENOSPC, false}, {EDQUOT, false}, {EBADF, false}};
  for (const Row& row : rows) EXPECT_EQ(files::CannotFlushFolders(row.err), row.cannot) << row.err;
}

// A file grows a piece at a time: after every piece, at most two steps of it
// are not yet known to be written, however large it grows.
TEST(WriteBehindTest, LeavesAtMostTwoStepsUnwritten) {
  TempDir dir;
  files::Fd file(::open(dir.Sub("big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  const std::string piece(1 << 20, 'w');
  // The extra 12345 bytes carry the end past the fifth step; min() below trims the last piece so
  // that `end` stops at `total` and the loop ends.
  const uint64_t total = 5 * files::WriteBehind::kStepBytes + 12345;
  files::WriteBehind behind;
  uint64_t end = 0;
  while (end < total) {
    const size_t size = std::min<uint64_t>(piece.size(), total - end);
    ASSERT_TRUE(files::WriteAll(file.get(), {piece.data(), size}));
    end += size;
    ASSERT_EQ(behind.Written(file.get(), end), 0) << end;
    // Unsigned: were waited() ever past `end`, the difference would wrap to a huge number and fail
    // here too.
    EXPECT_LT(end - behind.waited(), 2 * files::WriteBehind::kStepBytes) << end;
    EXPECT_LE(behind.waited(), end);
  }
  EXPECT_GE(behind.waited(), total - 2 * files::WriteBehind::kStepBytes);
}

// Where the call is refused (a pipe: ESPIPE), writing goes on without it.
TEST(WriteBehindTest, GoesOnWhereTheCallIsRefused) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  files::Fd reader(ends[0]);
  files::Fd writer(ends[1]);
  files::WriteBehind behind;
  // No byte enters the pipe; just the claimed end moves, a whole step per call. The refusal is not
  // passed on as an error, and waited() stays at 0 because nothing was confirmed.
  for (uint64_t end = files::WriteBehind::kStepBytes; end <= 4 * files::WriteBehind::kStepBytes;
       end += files::WriteBehind::kStepBytes) {
    EXPECT_EQ(behind.Written(writer.get(), end), 0) << end;
  }
  EXPECT_EQ(behind.waited(), 0u);
}

}  // namespace
