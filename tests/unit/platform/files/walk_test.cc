#include "platform/files/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace files {
namespace {

void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// A file at `path` whose times are `seconds`.`nanoseconds`.
void MakeFile(const std::string& path, time_t seconds = 1000, long nanoseconds = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The names of `folder`'s entries in readdir order, "." and ".." left out.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : ReaddirNames(folder)) names.push_back(folder + "/" + name);
  return names;
}

// Every file's time is read with its nanoseconds, in walk order, in folders
// small and large.
TEST(WalkFilesTest, TimesFollowThePathsWithNanoseconds) {
  TempDir dir;
  for (int files : {3, 1000}) {
    const std::string root = dir.Sub("times" + std::to_string(files));
    MakeFolder(root);
    for (int i = 0; i < files; ++i) {
      MakeFile(root + "/f" + std::to_string(i), 2000 + i, 7 * i + 1);
    }
    FoundFiles found = WalkFiles(root, {true, "", ""});
    ASSERT_EQ(found.paths, Names(root)) << files;
    ASSERT_EQ(found.times.size(), found.paths.size()) << files;
    EXPECT_FALSE(found.firstTimeless) << files;
    for (size_t i = 0; i < found.paths.size(); ++i) {
      const int n = std::stoi(found.paths[i].substr(root.size() + 2));
      EXPECT_EQ(found.times[i].tv_sec, 2000 + n) << found.paths[i];
      EXPECT_EQ(found.times[i].tv_nsec, 7 * n + 1) << found.paths[i];
    }
    EXPECT_TRUE(WalkFiles(root).times.empty()) << "times read unasked, " << files;
  }
}

// Walks at once on several threads share nothing:
// each finds every file with its own time.
TEST(WalkFilesTest, ConcurrentWalksOfALargeFolder) {
  TempDir dir;
  const std::string root = dir.Sub("shared");
  MakeFolder(root);
  for (int i = 0; i < 500; ++i) MakeFile(root + "/f" + std::to_string(i), 3000 + i, i);
  const std::vector<std::string> names = Names(root);
  std::vector<FoundFiles> found(4);
  std::vector<std::thread> walkers;
  for (FoundFiles& mine : found) {
    walkers.emplace_back([&root, &mine] { mine = WalkFiles(root, {true, "", ""}); });
  }
  for (std::thread& walker : walkers) walker.join();
  for (const FoundFiles& mine : found) {
    ASSERT_EQ(mine.paths, names);
    EXPECT_FALSE(mine.firstTimeless);
    for (size_t i = 0; i < mine.paths.size(); ++i) {
      const int n = std::stoi(mine.paths[i].substr(root.size() + 2));
      EXPECT_EQ(mine.times[i].tv_sec, 3000 + n) << mine.paths[i];
      EXPECT_EQ(mine.times[i].tv_nsec, n) << mine.paths[i];
    }
  }
}

// A broken link is found; its time cannot be read, and the first such path
// in walk order is named.
TEST(WalkFilesTest, TheFirstPathWithoutATimeIsNamed) {
  TempDir dir;
  const std::string root = dir.Sub("links");
  MakeFolder(root);
  MakeFolder(root + "/sub");
  MakeFile(root + "/sub/a");
  ASSERT_EQ(::symlink("nowhere", (root + "/sub/broken").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/sub/broken2").c_str()), 0);
  MakeFile(root + "/top");
  FoundFiles found = WalkFiles(root, {true, "", ""});
  ASSERT_EQ(found.paths.size(), 4u);
  ASSERT_TRUE(found.firstTimeless);
  const std::string first = found.paths[*found.firstTimeless];
  EXPECT_NE(first.find("/sub/broken"), std::string::npos) << first;
  for (size_t i = 0; i < *found.firstTimeless; ++i) {
    EXPECT_EQ(found.paths[i].find("broken"), std::string::npos) << found.paths[i];
  }
  EXPECT_FALSE(WalkFiles(root).firstTimeless) << "no times asked, none missing";
}

// The folder left out is known by its name and by the folder it is in: the
// same name in another folder is walked, and a parent that is not a folder
// leaves nothing out. It is left out even when it is made after the walk
// began (the parent is known by what it is, not the folder by what it was).
TEST(WalkFilesTest, LeavesOutOneFolderByNameInOneParent) {
  TempDir dir;
  const std::string root = dir.Sub("tree");
  MakeFolder(root);
  MakeFolder(root + "/keep");
  MakeFolder(root + "/keep/skip");
  MakeFile(root + "/keep/skip/inner");
  MakeFolder(root + "/skip");
  MakeFile(root + "/skip/outer");
  const std::vector<std::string> inner = {root + "/keep/skip/inner"};
  const std::vector<std::string> outer = {root + "/skip/outer"};
  struct Row {
    const char* what;
    std::string parent;
    std::string name;
    std::vector<std::string> found;  // sorted
  };
  const std::vector<Row> rows = {
      {"in the top", root, "skip", inner},
      {"the top typed with a slash", root + "/", "skip", inner},
      {"in a sub-folder", root + "/keep", "skip", outer},
      {"a name that is not there", root, "missing", {inner[0], outer[0]}},
      {"a parent that is a file", root + "/skip/outer", "skip", {inner[0], outer[0]}},
      {"a parent that is not there", root + "/gone", "skip", {inner[0], outer[0]}},
      {"no name", root, "", {inner[0], outer[0]}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> found = WalkFiles(root, {false, row.parent, row.name}).paths;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, row.found) << row.what;
  }
}

TEST(WalkFilesTest, ATopThatIsNoFolderFindsNothing) {
  TempDir dir;
  MakeFile(dir.Sub("plain"));
  EXPECT_TRUE(WalkFiles(dir.Sub("plain")).paths.empty());
  EXPECT_TRUE(WalkFiles(dir.Sub("missing"), {true, "", ""}).paths.empty());
}

}  // namespace
}  // namespace files
