#include "platform/form/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files/file_system.h"
#include "descriptors.h"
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
      forms::SpoolFolder spool(dir.path(), "");
      forms::SpooledFile file(spool);
      for (size_t size : row.chunks) {
        std::string chunk(size, '\0');
        for (size_t i = 0; i < size; ++i)
          chunk[i] = static_cast<char>('a' + (expected.size() + i) % 26);
        file.Append(chunk.data(), chunk.size());
        expected += chunk;
      }
      EXPECT_EQ(file.size(), expected.size()) << row.label;
      file.CommitAs("out.bin");
    }
    EXPECT_EQ(dir.Read("out.bin"), expected) << row.label;
    EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"out.bin"}) << row.label;
  }
}

TEST(SpooledFileTest, ReplacesExistingFileAtOnce) {
  TempDir dir;
  dir.Write("a.txt", "old content");
  forms::SpoolFolder spool(dir.path(), "");
  forms::SpooledFile file(spool);
  file.Append("new", 3);
  EXPECT_EQ(dir.Read("a.txt"), "old content") << "nothing visible before the commit";
  file.CommitAs("a.txt");
  EXPECT_EQ(dir.Read("a.txt"), "new");
}

TEST(SpooledFileTest, UncommittedLeavesNothingBehind) {
  TempDir dir;
  dir.Write("keep.txt", "keep");
  forms::SpoolFolder spool(dir.path(), "");
  {
    forms::SpooledFile file(spool);
    std::string big(600000, 'x');
    file.Append(big.data(), big.size());
  }
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(dir.Read("keep.txt"), "keep");
}

TEST(SpooledFileTest, MissingFolderFailsAtCommitAndTouchesNothing) {
  TempDir dir;
  forms::SpoolFolder spool(dir.Sub("gone"), "spool");
  forms::SpooledFile file(spool);
  file.Append("abc", 3);
  EXPECT_THROW(file.CommitAs("x"), forms::StoreFailure);
  EXPECT_TRUE(ReaddirNames(dir.path()).empty());
}

// A spool folder inside the destination is made at the first byte written
// when missing, and removed once the last spool file in it is gone; a folder
// that was there before stays.
TEST(SpooledFileTest, SpoolFolderLivesWhileFilesAreSpooled) {
  TempDir dir;
  const std::string spool = dir.Sub(".spool");
  forms::SpoolFolder folder(dir.path(), ".spool");
  const std::string big(300000, 'x');  // past the buffer: the file is opened
  struct stat st;
  {
    forms::SpooledFile first(folder);
    forms::SpooledFile second(folder);
    first.Append(big.data(), big.size());
    second.Append(big.data(), big.size());
    ASSERT_EQ(::stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    first.CommitAs("first.bin");
    EXPECT_EQ(::stat(spool.c_str(), &st), 0) << "the second file is still spooled";
  }
  EXPECT_NE(::stat(spool.c_str(), &st), 0) << "gone with the last file";
  EXPECT_EQ(dir.Read("first.bin"), big);
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  {
    forms::SpooledFile file(folder);
    file.Append(big.data(), big.size());
    file.CommitAs("again.bin");
  }
  EXPECT_EQ(::stat(spool.c_str(), &st), 0) << "a folder that was there stays";
  EXPECT_TRUE(ReaddirNames(spool).empty());
  EXPECT_EQ(dir.Read("again.bin"), big);
}

// The folder is held by a descriptor, and followed by its path: removed,
// a store fails and makes nothing; made again, the next store lands in it,
// its hidden folder made there.
TEST(SpooledFileTest, AFolderMadeAgainIsUsedAgain) {
  TempDir dir;
  const std::string save = dir.Sub("save");
  ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
  forms::SpoolFolder spool(save, ".spool");
  ASSERT_EQ(::rmdir(save.c_str()), 0);
  {
    forms::SpooledFile file(spool);
    file.Append("lost", 4);
    try {
      file.CommitAs("a.txt");
      FAIL() << "stored into a removed folder";
    } catch (const forms::StoreFailure& failure) {
      EXPECT_EQ(failure.step(), forms::StoreStep::kWrite);
      EXPECT_EQ(failure.code().value(), ENOENT);
    }
  }
  EXPECT_TRUE(ReaddirNames(dir.path()).empty()) << "nothing made in its place";
  ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
  {
    forms::SpooledFile file(spool);
    file.Append("kept", 4);
    EXPECT_EQ(file.CommitAs("a.txt").folderNotFlushed, 0);
  }
  EXPECT_EQ(dir.Read("save/a.txt"), "kept");
  EXPECT_EQ(ReaddirNames(save), std::vector<std::string>{"a.txt"});
}

// An upload goes to the folder the save folder's path names when it is
// stored. Moved away (a trash) after the upload began, or before, it is a
// failed store that leaves nothing anywhere; a folder made again at the path
// meanwhile gets the file, and the moved one keeps nothing.
TEST(SpooledFileTest, StoredInTheFolderThePathNamesWhenItIsStored) {
  const std::string big(300000, 'x');  // past the buffer: the file is opened
  struct Row {
    const char* what;
    bool moveBeforeFirstByte;
    bool makeAgain;  // a new folder at the path before the store
  };
  const std::vector<Row> rows = {
      {"moved away during the upload", false, false},
      {"moved away before the upload", true, false},
      {"moved away and made again during the upload", false, true},
      {"moved away and made again before the upload", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string save = dir.Sub("save");
    const std::string trash = dir.Sub("trash");
    ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
    forms::SpoolFolder spool(save, ".spool");
    auto move = [&] {
      ASSERT_EQ(::rename(save.c_str(), trash.c_str()), 0);
      if (row.makeAgain) {
        ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
      }
    };
    {
      forms::SpooledFile file(spool);
      if (row.moveBeforeFirstByte) move();
      file.Append(big.data(), big.size());
      if (!row.moveBeforeFirstByte) move();
      if (row.makeAgain) {
        EXPECT_EQ(file.CommitAs("a.txt").folderNotFlushed, 0);
      } else {
        try {
          file.CommitAs("a.txt");
          ADD_FAILURE() << "stored with no folder at the path";
        } catch (const forms::StoreFailure& failure) {
          EXPECT_EQ(failure.cause(), files::DiskError::kFolderGone);
          EXPECT_EQ(failure.code().value(), ENOENT);
        }
      }
    }
    EXPECT_TRUE(ReaddirNames(trash).empty()) << "left in the moved folder";
    if (row.makeAgain) {
      EXPECT_EQ(dir.Read("save/a.txt"), big);
      EXPECT_EQ(ReaddirNames(save), std::vector<std::string>{"a.txt"});
    } else {
      EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"trash"});
    }
  }
}

// Nothing of the folder is held open between uploads (nor before the
// first): its disk can be unmounted while the spool lives.
TEST(SpooledFileTest, NothingOfTheFolderIsHeldBetweenUploads) {
  TempDir dir;
  const std::string save = dir.Sub("save");
  ASSERT_EQ(::mkdir(save.c_str(), 0755), 0);
  forms::SpoolFolder spool(save, ".spool");
  EXPECT_EQ(DescriptorsUnder(save), 0) << "held from the start";
  const std::string big(300000, 'x');
  for (const bool store : {true, false}) {
    {
      forms::SpooledFile file(spool);
      file.Append(big.data(), big.size());
      EXPECT_GT(DescriptorsUnder(save), 0) << "an upload in progress holds its folder";
      if (store) file.CommitAs("a.txt");
    }
    EXPECT_EQ(DescriptorsUnder(save), 0) << (store ? "after a store" : "after a dropped upload");
  }
}

// Whatever stands at the hidden folder's name and cannot be used is put out
// of the way, and the upload stored.
TEST(SpooledFileTest, AHiddenFolderThatCannotBeUsedIsMadeAgain) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> spoil;  // given the hidden folder's path
  };
  const std::vector<Row> rows = {
      {"a file of its name",
       [](const std::string& path) {
         files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
         ASSERT_TRUE(fd.valid());
       }},
      {"a link to nowhere",
       [](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }},
      {"a link to another folder",
       [](const std::string& path) { ASSERT_EQ(::symlink("/tmp", path.c_str()), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    forms::SpoolFolder spool(dir.path(), ".spool");
    row.spoil(dir.Sub(".spool"));
    {
      forms::SpooledFile file(spool);
      file.Append("kept", 4);
      EXPECT_EQ(file.CommitAs("a.txt").folderNotFlushed, 0);
    }
    EXPECT_EQ(dir.Read("a.txt"), "kept");
    EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"a.txt"});
  }
}

TEST(SpooledFileTest, FolderInTheWayOfTheNameFailsCleanly) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Sub("taken").c_str(), 0755), 0);
  forms::SpoolFolder spool(dir.path(), "");
  forms::SpooledFile file(spool);
  file.Append("abc", 3);
  try {
    file.CommitAs("taken");
    FAIL() << "stored over a folder";
  } catch (const forms::StoreFailure& failure) {
    EXPECT_EQ(failure.step(), forms::StoreStep::kName);
    EXPECT_EQ(failure.code().value(), EISDIR);
  }
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"taken"}) << "no hidden file left";
}

// The mode comes from the umask read when the spool folder is made, not the
// one at the store: with a umask of 0 at the store the kernel takes nothing
// away, so the mode the spool asks for is what shows.
TEST(SpooledFileTest, StoredFileModeIsWhatTheCapturedUmaskAllows) {
  struct Row {
    mode_t umask;
    mode_t expected;
  } rows[] = {{0, 0666}, {002, 0664}, {077, 0600}};
  for (const Row& row : rows) {
    TempDir dir;
    const mode_t old = umask(row.umask);
    forms::SpoolFolder spool(dir.path(), "");
    umask(0);
    {
      forms::SpooledFile file(spool);
      file.Append("x", 1);
      file.CommitAs("m");
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.Sub("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.expected) << "umask " << std::oct << row.umask;
  }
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
  forms::SpoolFolder spool(dir.path(), "");
  while ((commits < kCommits || reads < kMinReads) && std::chrono::steady_clock::now() < deadline) {
    forms::SpooledFile file(spool);
    const std::string& version = versions[++commits % 2];
    file.Append(version.data(), version.size());
    file.CommitAs("shared.bin");
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0) << "reads that found no file, first: " << example;
  EXPECT_EQ(mixed, 0) << "reads of no whole version, first: " << example;
  EXPECT_GE(commits, kCommits);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{"shared.bin"});
}

// Many uploads at once through one spool folder: each is stored whole, and
// the folder is gone once the last of them is.
TEST(SpooledFileTest, ConcurrentUploadsShareTheSpoolFolder) {
  TempDir dir;
  const std::string spool = dir.Sub(".spool");
  forms::SpoolFolder folder(dir.path(), ".spool");
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&folder, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string content(300000 + t * kEach + i, static_cast<char>('a' + t));
        forms::SpooledFile file(folder);
        file.Append(content.data(), content.size());
        file.CommitAs(std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(dir.Read(name), std::string(300000 + t * kEach + i, static_cast<char>('a' + t)))
          << name;
    }
  }
  struct stat st;
  EXPECT_NE(::stat(spool.c_str(), &st), 0);
}

// Where /proc is missing (a minimal container, a chroot) uploads are stored
// all the same. Run in a fresh process (the way to name files is decided
// once per process) inside a mount namespace of its own, /proc covered by an
// empty file system.
TEST(SpooledFileTest, StoresWithoutProc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
            ::access("/proc/self/fd", F_OK) == 0) {
          ::_exit(2);
        }
        forms::SpoolFolder spool(dir.path(), "");
        for (const char* name : {"one", "two"}) {
          forms::SpooledFile file(spool);
          file.Append(name, std::strlen(name));
          try {
            file.CommitAs(name);
          } catch (const std::system_error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(3);
          }
        }
        ::_exit(dir.Read("one") == "one" && dir.Read("two") == "two" &&
                        ReaddirNames(dir.path()).size() == 2
                    ? 0
                    : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A spool folder with what an ended process left, and other entries.
class SpoolFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.Sub("spool");
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    for (const char* name :
         {".upload-0123456789abcdef", ".upload-fedcba9876543210", "notes.txt", ".upload-short"}) {
      dir_.Write(std::string("spool/") + name, "x");
    }
    ASSERT_EQ(::mkdir((folder_ + "/.upload-00000000000000aa").c_str(), 0700), 0);
  }

  std::vector<std::string> Left() const {
    std::vector<std::string> names = ReaddirNames(folder_);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string folder_;
};

TEST_F(SpoolFolderTest, LeftoversOfEndedProcessesAreRemoved) {
  forms::RemoveSpoolLeftovers(folder_);
  EXPECT_EQ(Left(),
            (std::vector<std::string>{".upload-00000000000000aa", ".upload-short", "notes.txt"}));
  // Once only leftovers were in it, the folder goes too.
  ASSERT_EQ(::rmdir((folder_ + "/.upload-00000000000000aa").c_str()), 0);
  for (const char* name : {"/.upload-short", "/notes.txt"}) {
    ASSERT_EQ(::unlink((folder_ + name).c_str()), 0);
  }
  dir_.Write("spool/.upload-0123456789abcdef", "x");
  forms::RemoveSpoolLeftovers(folder_);
  struct stat st;
  EXPECT_NE(::stat(folder_.c_str(), &st), 0);
}

TEST_F(SpoolFolderTest, FilesOfARunningProcessStay) {
  // A writer elsewhere holds one of them (a lock on another open description).
  const int writer = ::open((folder_ + "/.upload-fedcba9876543210").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  forms::RemoveSpoolLeftovers(folder_);
  EXPECT_EQ(Left(),
            (std::vector<std::string>{".upload-00000000000000aa", ".upload-fedcba9876543210",
                                      ".upload-short", "notes.txt"}));
  ::close(writer);
}

TEST(SpoolLeftoversTest, MissingOrPlainFolderIsNoError) {
  TempDir dir;
  dir.Write(".upload-0123456789abcdef", "a file, not a folder");
  forms::RemoveSpoolLeftovers(dir.Sub("missing"));
  forms::RemoveSpoolLeftovers(dir.Sub(".upload-0123456789abcdef"));
  EXPECT_EQ(dir.Read(".upload-0123456789abcdef"), "a file, not a folder");
}

}  // namespace
