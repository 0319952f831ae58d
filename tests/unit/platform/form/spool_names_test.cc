#include "platform/form/spool_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace forms {
namespace {

TEST(SpoolNamesTest, HiddenNames) {
  struct Row {
    std::string name;
    bool hidden;
  } rows[] = {
      {".upload-0123456789abcdef", true},   {".upload-ffffffffffffffff", true},
      {".upload-0123456789abcde", false},   {".upload-0123456789abcdef0", false},
      {".upload-0123456789ABCDEF", false},  {"upload-0123456789abcdef", false},
      {".upload-0123456789abcdeg", false},  {"x.upload-0123456789abcdef", false},
      {".upload-0123456789abcdef/", false}, {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsSpoolName(row.name), row.hidden) << row.name;
}

// The names made are the names recognised, for any bits.
TEST(SpoolNamesTest, MadeNamesAreRecognised) {
  const struct {
    uint64_t bits;
    std::string name;
  } rows[] = {
      {0, ".upload-0000000000000000"},
      {0xfedcba9876543210u, ".upload-0123456789abcdef"},
      {~uint64_t{0}, ".upload-ffffffffffffffff"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SpoolFileName(row.bits), row.name) << row.bits;
    EXPECT_TRUE(IsSpoolName(SpoolFileName(row.bits))) << row.bits;
  }
  EXPECT_EQ(AsideName(".hidden", 0xfedcba9876543210u), ".hidden.upload-0123456789abcdef");
  EXPECT_FALSE(IsSpoolName(AsideName(".hidden", 1))) << "a folder set aside is no spool file";
}

// Where the hidden folder and the files in it are, with a hidden folder of
// its own name and with the folder itself (an empty name).
TEST(SpoolNamesTest, PlacesInTheHiddenFolder) {
  const struct {
    std::string hiddenName;
    std::string path;   // of the hidden folder inside "box"
    std::string entry;  // the hidden folder, relative to "box"
    std::string file;   // "f" in the hidden folder, relative to "box"
  } rows[] = {
      {".hidden", "box/.hidden", ".hidden", ".hidden/f"},
      {"", "box", ".", "f"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(HiddenFolderPath("box", row.hiddenName), row.path) << row.hiddenName;
    EXPECT_EQ(HiddenFolderEntry(row.hiddenName), row.entry) << row.hiddenName;
    EXPECT_EQ(InHiddenFolder(row.hiddenName, "f"), row.file) << row.hiddenName;
  }
  EXPECT_EQ(HiddenFolderPath("box/", ".hidden"), "box/.hidden");
}

TEST(SpoolNamesTest, FindsASpoolNameAmongTheSegments) {
  const std::string hidden = ".upload-0123456789abcdef";
  const struct {
    std::string path;
    bool found;
  } rows[] = {
      {hidden, true},
      {"a/" + hidden, true},
      {"a/" + hidden + "/..", true},
      {"a//" + hidden + "/b", true},
      {"a/x" + hidden, false},
      {"a/b.txt", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(HasSpoolNameSegment(row.path), row.found) << row.path;
}

// A path names a spool file only when its name is one and its folder is the
// hidden folder itself, whichever way the path reaches it.
TEST(SpoolNamesTest, NamesASpoolFileOnlyInTheHiddenFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("box").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Sub("box/.hidden").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Sub("other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Sub("other/.hidden").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("box/.hidden", dir.Sub("via").c_str()), 0);
  const std::string hidden = ".upload-0123456789abcdef";
  const std::string hiddenPath = dir.Sub("box/.hidden");
  const struct {
    std::string path;
    bool named;
  } rows[] = {
      {"box/.hidden/" + hidden, true},  {"via/" + hidden, true},
      {"box/.hidden/notes.txt", false}, {"other/.hidden/" + hidden, false},
      {"box/" + hidden, false},         {"missing/" + hidden, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NamesSpoolFile(dir.path(), row.path, hiddenPath), row.named) << row.path;
  }
  // The folder itself as the hidden folder: a spool file's name at the top.
  EXPECT_TRUE(NamesSpoolFile(dir.path(), hidden, dir.path()));
  EXPECT_FALSE(NamesSpoolFile(dir.path(), hidden, dir.Sub("gone")));
}

}  // namespace
}  // namespace forms
