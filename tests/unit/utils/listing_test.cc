#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fake_system.h"
#include "gtest/gtest.h"
#include "temp_dir.h"
#include "utils/utils.h"

namespace {

using Paths = std::vector<std::string>;

const char kInvalidPathMessage[] =
    "\x1b[31m* 无效路径\x1b[0m: 1. 路径不存在; 2. 路径分割符存在问题";

// "folder/name" for each of `names`, in the folder's readdir order.
Paths InReaddirOrder(const std::string& folder, const std::set<std::string>& names) {
  Paths paths;
  for (const std::string& name : ReaddirNames(folder)) {
    if (names.count(name) != 0) paths.push_back(folder + "/" + name);
  }
  return paths;
}

void Append(Paths& to, const Paths& more) { to.insert(to.end(), more.begin(), more.end()); }

void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}
void MakeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Sets both times of `path` (of the link itself when `ofLink`).
void SetTime(const std::string& path, time_t seconds, long nanoseconds, bool ofLink = false) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, ofLink ? AT_SYMLINK_NOFOLLOW : 0), 0)
      << path;
}

// The same listing with the save folder set elsewhere: walk order.
Paths Walk(const std::string& directory) {
  FakeSystem system;
  return UTILS::RecursiveGetFiles(directory, directory + "-elsewhere", system);
}

// The listing with the save folder equal to the sharing folder: newest first.
Paths NewestFirst(const std::string& directory) {
  FakeSystem system;
  return UTILS::RecursiveGetFiles(directory, directory, system);
}

// root: files of every kind, links to folders, and sub-folders at two levels,
// files created out of alphabetical order.
class ListingWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.Sub("share");
    MakeFolder(root_);
    for (const char* name : {"m", "c", "x", ".hidden", "a", "k"}) MakeFile(root_ + "/" + name);
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    MakeLink("c", root_ + "/link_file");
    MakeLink("nowhere", root_ + "/broken");
    for (const char* name : {"B", "E", "A"}) MakeFolder(root_ + "/" + name);
    MakeLink("A", root_ + "/link_folder");
    MakeLink(".", root_ + "/loop");
    for (const char* name : {"q", "b", "t", "e"}) MakeFile(root_ + "/B/" + name);
    MakeFile(root_ + "/A/a1");
    MakeFolder(root_ + "/A/AB");
    MakeFolder(root_ + "/A/AA");
    MakeFile(root_ + "/A/AA/aa1");
    MakeLink("../..", root_ + "/A/AA/up");
  }

  // What the walk must give, built from the readdir order of each folder.
  Paths ExpectedWalk() const {
    Paths expected =
        InReaddirOrder(root_, {"m", "c", "x", ".hidden", "a", "k", "fifo", "link_file", "broken"});
    for (const std::string& folder : InReaddirOrder(root_, {"A", "B", "E"})) {
      if (folder == root_ + "/A") {
        Append(expected, InReaddirOrder(folder, {"a1"}));
        for (const std::string& sub : InReaddirOrder(folder, {"AA", "AB"})) {
          Append(expected, InReaddirOrder(sub, {"aa1"}));
        }
      } else {
        Append(expected, InReaddirOrder(folder, {"q", "b", "t", "e"}));
      }
    }
    return expected;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(ListingWalkTest, OwnFilesFirstThenSubFoldersInReaddirOrder) {
  const Paths expected = ExpectedWalk();
  ASSERT_EQ(expected.size(), 15u);  // nine in the root, one in A, one in AA, four in B
  EXPECT_EQ(Walk(root_), expected);
}

TEST_F(ListingWalkTest, TrailingSlashJoinsWithoutDoubling) {
  const Paths plain = Walk(root_);
  const Paths slashed = Walk(root_ + "/");
  EXPECT_EQ(slashed, plain);  // the folder's text plus "/" is what the plain walk joins
  for (const std::string& path : slashed) EXPECT_EQ(path.find("//"), std::string::npos) << path;
  EXPECT_EQ(UTILS::BuildEntries(slashed, root_ + "/"), UTILS::BuildEntries(plain, root_));
}

TEST_F(ListingWalkTest, LinkToTheFolderIsWalkedUnderItsOwnName) {
  const std::string link = dir_.Sub("via_link");
  MakeLink("share", link);
  Paths expected;
  for (const std::string& path : ExpectedWalk())
    expected.push_back(link + path.substr(root_.size()));
  EXPECT_EQ(Walk(link), expected);
}

TEST_F(ListingWalkTest, UnopenableFolderContributesNothing) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/B").c_str(), 0), 0);
  Paths expected;
  for (const std::string& path : ExpectedWalk()) {
    if (path.rfind(root_ + "/B/", 0) != 0) expected.push_back(path);
  }
  // Permissions do not stop the superuser: walk as an ordinary user then.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
        ::_exit(Walk(root_) == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod((root_ + "/B").c_str(), 0755);
}

TEST(ListingTest, DeepChainIsDepthFirst) {
  TempDir dir;
  std::string folder = dir.Sub("deep");
  Paths expected;
  for (int level = 0; level < 60; ++level) {
    MakeFolder(folder);
    MakeFile(folder + "/f");
    expected.push_back(folder + "/f");
    folder += "/d";
  }
  EXPECT_EQ(Walk(dir.Sub("deep")), expected);
}

void MakeFolderAt(int fd, const char* name) { ASSERT_EQ(::mkdirat(fd, name, 0755), 0) << name; }

// A chain of folders "d", `depth` levels under `root`, made by relative
// steps (its deepest paths are far longer than PATH_MAX). A level listed in
// `withFile` holds a file "f"; one listed in `branches` also holds a folder
// "e" with a file "f" in it, made before "d" on even levels and after it on
// odd ones, so that readdir gives both orders. Returns the walk order.
Paths MakeChain(const std::string& root, int depth, const std::set<int>& withFile,
                const std::set<int>& branches) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  Paths order;
  Paths later;  // branch files that come after the whole deeper chain
  EXPECT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
  int fd = ::open(root.c_str(), kFolder);
  std::string path = root;
  for (int level = 0; level < depth && fd >= 0; ++level) {
    const bool branch = branches.count(level) != 0;
    const bool last = level + 1 == depth;
    if (withFile.count(level)) {
      ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      order.push_back(path + "/f");
    }
    if (branch && level % 2 == 0) MakeFolderAt(fd, "e");
    if (!last) MakeFolderAt(fd, "d");
    if (branch && level % 2 == 1) MakeFolderAt(fd, "e");
    if (branch) {
      const int e = ::openat(fd, "e", kFolder);
      ::close(::openat(e, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ::close(e);
      bool eFirst = true;
      DIR* dir = ::fdopendir(::dup(fd));
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "d" || name == "e") {
          eFirst = name == "e";
          break;
        }
      }
      ::closedir(dir);
      (eFirst || last ? order : later).push_back(path + "/e/f");
    }
    if (last) break;
    const int child = ::openat(fd, "d", kFolder);
    ::close(fd);
    fd = child;
    path += "/d";
  }
  if (fd >= 0) ::close(fd);
  order.insert(order.end(), later.rbegin(), later.rend());
  return order;
}

// Runs `walk` on a thread whose stack is `stackBytes`.
Paths OnSmallStack(std::size_t stackBytes, Paths (*walk)(const std::string&),
                   const std::string& root) {
  struct Job {
    Paths (*walk)(const std::string&);
    std::string root;
    Paths result;
  } job{walk, root, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  EXPECT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        Job* job = static_cast<Job*>(arg);
        job->result = job->walk(job->root);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(started, 0);
  if (started == 0) pthread_join(thread, nullptr);
  return job.result;
}

// A chain 10,000 levels deep with files near the top, in the middle and at
// the bottom, and side folders at both ends of the chain (each seen before
// and after the chain below it).
class DeepListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In memory where the system has it: on a disk, removing 10,000 nested
    // folders one by one takes half a minute.
    std::error_code error;
    dir_ = std::filesystem::is_directory("/dev/shm", error) ? new TempDir("/dev/shm") : new TempDir;
    root_ = dir_->Sub("deep");
    expected_ = MakeChain(root_, 10000, {0, 1, 7, 8, 9, 500, 5000, 9990, 9999},
                          {0, 1, 2, 9, 10, 4000, 4001, 9980, 9981, 9997, 9998});
  }
  static void TearDownTestSuite() { delete dir_; }

  static TempDir* dir_;
  static std::string root_;
  static Paths expected_;
};
TempDir* DeepListingTest::dir_ = nullptr;
std::string DeepListingTest::root_;
Paths DeepListingTest::expected_;

TEST_F(DeepListingTest, EveryFileInWalkOrder) {
  ASSERT_EQ(expected_.size(), 20u);
  std::size_t longest = 0;
  for (const std::string& path : expected_) longest = std::max(longest, path.size());
  ASSERT_GT(longest, 20000u);  // far past PATH_MAX
  EXPECT_EQ(Walk(root_), expected_);
}

TEST_F(DeepListingTest, WalkNeedsLittleStack) {
  EXPECT_EQ(OnSmallStack(64 * 1024, Walk, root_), expected_);
}

TEST_F(DeepListingTest, WalkHoldsFewDescriptors) {
  // Far fewer descriptors than levels: the whole tree is still listed.
  EXPECT_EXIT(
      {
        rlimit few;
        few.rlim_cur = few.rlim_max = 40;
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
        ::_exit(Walk(root_) == expected_ ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The save folder's spool folder is left out wherever the walk meets it;
// folders of that name elsewhere are listed.
TEST(ListingTest, SpoolFolderOfTheSaveFolderIsLeftOut) {
  TempDir dir;
  const std::string root = dir.Sub("share");
  MakeFolder(root);
  MakeFolder(root + "/box");
  for (const std::string& folder : {root, root + "/box"}) {
    MakeFolder(folder + "/.lanpass-partial");
    MakeFile(folder + "/.lanpass-partial/.upload-0123456789abcdef");
    MakeFile(folder + "/kept");
  }
  const struct {
    std::string save;
    Paths listed;
  } rows[] = {
      {root,
       {root + "/kept", root + "/box/kept",
        root + "/box/.lanpass-partial/.upload-0123456789abcdef"}},
      {root + "/box",
       {root + "/kept", root + "/.lanpass-partial/.upload-0123456789abcdef", root + "/box/kept"}},
  };
  for (const auto& row : rows) {
    FakeSystem system;
    Paths listed = UTILS::RecursiveGetFiles(root, row.save, system);
    std::sort(listed.begin(), listed.end());
    Paths expected = row.listed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << row.save;
  }
}

TEST(ListingTest, EmptyResults) {
  TempDir dir;
  MakeFolder(dir.Sub("empty"));
  MakeFolder(dir.Sub("hollow"));
  MakeFolder(dir.Sub("hollow/one"));
  MakeFolder(dir.Sub("hollow/one/two"));
  MakeFolder(dir.Sub("hollow/three"));
  MakeFile(dir.Sub("plain"));
  for (const char* name : {"empty", "hollow", "plain"}) {
    EXPECT_TRUE(Walk(dir.Sub(name)).empty()) << name;
    EXPECT_TRUE(NewestFirst(dir.Sub(name)).empty()) << name;
  }
}

TEST(ListingTest, MissingSharingFolderStopsTheProgram) {
  TempDir dir;
  MakeFolder(dir.Sub("vanished"));
  ASSERT_EQ(::rmdir(dir.Sub("vanished").c_str()), 0);
  MakeLink("nowhere", dir.Sub("broken"));
  MakeFile(dir.Sub("file"));
  const std::string rows[] = {dir.Sub("vanished"), dir.Sub("never"), dir.Sub("broken"),
                              dir.Sub("file/below"), ""};
  for (const std::string& row : rows) {
    FakeSystem system;
    try {
      UTILS::RecursiveGetFiles(row, row, system);
      ADD_FAILURE() << "no console stop for " << row;
    } catch (const ConsoleStopped& stop) {
      EXPECT_EQ(stop.message, kInvalidPathMessage) << row;
    }
  }
}

TEST(ListingSortTest, NewestFirstWithNanosecondsAndStableTies) {
  TempDir dir;
  const std::string root = dir.Sub("share");
  const time_t t0 = 1700000000;
  MakeFolder(root);
  MakeFolder(root + "/sub");
  for (const char* name : {"old", "mid", "new"}) MakeFile(root + "/" + name);
  // Enough equal times that an unstable sort would reorder them.
  std::set<std::string> same;
  for (int i = 0; i < 40; ++i) same.insert("same" + std::to_string(i));
  for (const std::string& name : same) MakeFile(root + "/" + name);
  MakeFile(root + "/sub/deep");
  MakeFile(root + "/sub/target");
  MakeLink("sub/target", root + "/link");
  SetTime(root + "/old", t0, 100);
  SetTime(root + "/mid", t0, 101);
  SetTime(root + "/new", t0, 102);
  SetTime(root + "/sub/deep", t0, 103);
  for (const std::string& name : same) SetTime(root + "/" + name, t0 + 5, 0);
  SetTime(root + "/sub/target", t0 + 10, 0);
  SetTime(root + "/link", t0 - 100, 0, /*ofLink=*/true);  // the link's own time must not count

  Paths expected = {root + "/link", root + "/sub/target"};  // equal times: walk order
  Append(expected, InReaddirOrder(root, same));
  Append(expected, {root + "/sub/deep", root + "/new", root + "/mid", root + "/old"});
  EXPECT_EQ(NewestFirst(root), expected);
}

TEST(ListingSortTest, OnlyTheSameTextSorts) {
  TempDir dir;
  const std::string root = dir.Sub("share");
  MakeFolder(root);
  for (int i = 0; i < 12; ++i) {
    const std::string path = root + "/f" + std::to_string((i * 7) % 12);
    MakeFile(path);
    SetTime(path, 1600000000 + i, 0);
  }
  const Paths walkOrder = InReaddirOrder(
      root, {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11"});
  FakeSystem system;
  // The same folder typed differently is not the same text.
  EXPECT_EQ(UTILS::RecursiveGetFiles(root, root + "/", system), walkOrder);
  EXPECT_EQ(UTILS::RecursiveGetFiles(root, "./" + root, system), walkOrder);
  Paths newest;
  for (int i = 11; i >= 0; --i) newest.push_back(root + "/f" + std::to_string((i * 7) % 12));
  EXPECT_EQ(UTILS::RecursiveGetFiles(root, root, system), newest);
}

TEST(ListingSortTest, UnreadableTimeFailsOnlyWhenSorting) {
  TempDir dir;
  const std::string root = dir.Sub("share");
  MakeFolder(root);
  MakeFile(root + "/fine");
  MakeLink("nowhere", root + "/broken");
  EXPECT_EQ(Walk(root).size(), 2u);
  EXPECT_THROW(NewestFirst(root), ListingError);
  // Links to folders are not listed, so they need no time.
  ASSERT_EQ(::unlink((root + "/broken").c_str()), 0);
  MakeFolder(dir.Sub("elsewhere"));
  MakeLink("../elsewhere", root + "/folder_link");
  EXPECT_EQ(NewestFirst(root), Paths{root + "/fine"});
}

TEST(ListingSortTest, MessageLogMovesToTheTopAfterAMessage) {
  TempDir dir;
  const std::string root = dir.Sub("save");
  MakeFolder(root);
  for (const char* name : {"message.txt", "a.txt", "b.txt"}) MakeFile(root + "/" + name);
  SetTime(root + "/message.txt", 1000000000, 0);
  SetTime(root + "/a.txt", 1000000001, 0);
  SetTime(root + "/b.txt", 1000000002, 0);
  EXPECT_EQ(NewestFirst(root), (Paths{root + "/b.txt", root + "/a.txt", root + "/message.txt"}));
  UTILS::SaveMessage(root + "/message.txt", "10.0.0.2", "2024-01-01 00:00:00:000", "hi");
  EXPECT_EQ(NewestFirst(root), (Paths{root + "/message.txt", root + "/b.txt", root + "/a.txt"}));
}

struct EntryRow {
  std::string directory;
  std::string path;
  std::string link;
  std::string shown;
};

TEST(BuildEntriesTest, LinksAndShownNames) {
  const std::string fffd = "\xEF\xBF\xBD";
  const EntryRow rows[] = {
      {"share", "share/docs/a.txt", "/files/docs/a.txt", "/docs/a.txt"},
      {"share/", "share/docs/a.txt", "/files/docs/a.txt", "/docs/a.txt"},
      {"share", "share/.hidden", "/files/.hidden", "/.hidden"},
      {"./share", "./share/x", "/files/x", "/x"},
      {"/", "/etc/hosts", "/files/etc/hosts", "/etc/hosts"},
      {"share", "share//a", "/files/a", "/a"},
      {"share", "share/a b+c.txt", "/files/a%20b+c.txt", "/a b+c.txt"},
      {"share", "share/tab\there.txt", "/files/tab%09here.txt", "/tab\there.txt"},
      {"share", "share/cr\rname\n.txt", "/files/cr%0Dname%0A.txt", "/cr\rname\n.txt"},
      {"share", "share/trailing.txt ", "/files/trailing.txt%20", "/trailing.txt "},
      {"share", "share/ lead/x", "/files/%20lead/x", "/ lead/x"},
      {"share", "share/\x01\x1f\x7f~", "/files/%01%1F%7F~", "/\x01\x1f\x7f~"},
      {"share",
       "share/\xe2\x80\x83"
       "em space",
       "/files/\xe2\x80\x83"
       "em%20space",
       "/\xe2\x80\x83"
       "em space"},
      {"share", "share/a&b<c>'\".txt", "/files/a&b<c>'\".txt", "/a&b<c>'\".txt"},
      {"share", "share/文件/报告.txt", "/files/文件/报告.txt", "/文件/报告.txt"},
      {"share", "share/back\\slash", "/files/back/slash", "/back/slash"},
      {"share", "share/100%.txt", "/files/100%25.txt", "/100%.txt"},
      {"share", "share/a#b?c", "/files/a%23b%3Fc", "/a#b?c"},
      {"share", "share/%41", "/files/%2541", "/%41"},
      {"share", "share/bad\xff\xfe.txt", "/files/bad%FF%FE.txt", "/bad" + fffd + fffd + ".txt"},
      {"share", "share/d\xe6\x96/f", "/files/d%E6%96/f", "/d" + fffd + fffd + "/f"},
  };
  for (const EntryRow& row : rows) {
    const std::vector<Entry> entries = UTILS::BuildEntries({row.path}, row.directory);
    ASSERT_EQ(entries.size(), 1u) << row.path;
    EXPECT_EQ(entries[0].first, row.link) << row.path;
    EXPECT_EQ(entries[0].second, row.shown) << row.path;
  }
}

TEST(BuildEntriesTest, KeepsTheListOrder) {
  const std::vector<Entry> entries = UTILS::BuildEntries({"s/z", "s/a", "s/m/b"}, "s");
  const std::vector<Entry> expected = {
      {"/files/z", "/z"}, {"/files/a", "/a"}, {"/files/m/b", "/m/b"}};
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(UTILS::BuildEntries({}, "s").empty());
}

}  // namespace
