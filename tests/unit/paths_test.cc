/*
 * Table checks of the path helpers: joining, taking the last part of a name, percent-encoding one
 * URL segment and creating folders. MakeFolders works on the disk, so its tests use a TempDir; it
 * returns an empty string on success and a non-empty one on failure.
 */
#include "server/paths.h"

#include <sys/stat.h>

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace {

TEST(PathsTest, JoinPath) {
  struct Row {
    std::string folder, name, expected;
  } rows[] = {
      {"save", "a.txt", "save/a.txt"},
      {"save/", "a.txt", "save/a.txt"},
      {"/", "a.txt", "/a.txt"},
      {"C:\\x", "a.txt", "C:\\x/a.txt"},
  };
  for (const Row& row : rows) EXPECT_EQ(JoinPath(row.folder, row.name), row.expected) << row.folder;
}

// The result can be empty ("dir/") or "..", so it is not yet a usable file name.
TEST(PathsTest, BaseNameKeepsWhatFollowsTheLastSlashOrBackslash) {
  struct Row {
    std::string name, expected;
  } rows[] = {
      {"photo.png", "photo.png"},   {"../../evil.txt", "evil.txt"}, {"C:\\x\\y.txt", "y.txt"},
      {"/etc/passwd", "passwd"},    {"dir/", ""},                  {"a\\b/c", "c"},
      {"..", ".."},                 {"", ""},                      {"..notes.txt", "..notes.txt"},
  };
  for (const Row& row : rows) EXPECT_EQ(BaseName(row.name), row.expected) << row.name;
}

// Encoding goes byte by byte: "图" is three UTF-8 bytes and becomes three escapes, and a lone 0xFF
// is encoded although it is not valid UTF-8.
TEST(PathsTest, PercentEncodeSegment) {
  struct Row {
    std::string name, expected;
  } rows[] = {
      {"a-b_c.~txt", "a-b_c.~txt"},
      {"a b.png", "a%20b.png"},
      {"a/b", "a%2Fb"},
      {"%#?&+", "%25%23%3F%26%2B"},
      {"图.png", "%E5%9B%BE.png"},
      {std::string("\xff", 1), "%FF"},
  };
  for (const Row& row : rows) EXPECT_EQ(PercentEncodeSegment(row.name), row.expected) << row.name;
}

TEST(PathsTest, MakeFoldersCreatesParentsAndAcceptsExisting) {
  TempDir dir;
  EXPECT_EQ(MakeFolders(dir.Sub("a/b/c")), "");
  struct stat st;
  EXPECT_EQ(stat(dir.Sub("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(MakeFolders(dir.Sub("a/b/c/")), "") << "existing, trailing slash";
  EXPECT_EQ(MakeFolders(dir.Sub("a//b")), "");
}

// A plain file blocks the path both as its last part and as a parent.
TEST(PathsTest, MakeFoldersReportsWhatIsInTheWay) {
  TempDir dir;
  dir.Write("file", "x");
  EXPECT_NE(MakeFolders(dir.Sub("file")), "");
  EXPECT_NE(MakeFolders(dir.Sub("file/sub")), "");
  EXPECT_NE(MakeFolders(""), "");
}

}  // namespace
