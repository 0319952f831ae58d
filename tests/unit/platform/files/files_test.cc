/*
 * Checks path joining and splitting on plain strings, then folder creation, the working directory
 * and reading against real folders, files and pipes. MakeFolders answers with an empty string on
 * success and the cause otherwise; a read gives either content or an error that begins with the
 * name it was given.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/files/file_system.h"
#include "platform/files/path.h"
#include "temp_dir.h"

namespace {

// Only a forward slash counts as one already there, so C:\x still gets one. An empty side adds
// none; otherwise "" and a.txt would become the absolute /a.txt.
TEST(PathTest, JoinPutsOneSlashBetween) {
  struct Row {
    std::string folder, name, expected;
  } rows[] = {
      {"save", "a.txt", "save/a.txt"},   {"save/", "a.txt", "save/a.txt"}, {"/", "a.txt", "/a.txt"},
      {"C:\\x", "a.txt", "C:\\x/a.txt"}, {"", "a.txt", "a.txt"},           {"save", "", "save"},
      {"a/b", "c/d", "a/b/c/d"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(files::Join(row.folder, row.name), row.expected) << row.folder << " + " << row.name;
  }
}

// The separators are a set of characters: with both given, whichever comes last splits, and with
// "/" alone a backslash stays in the name. The result can be empty (dir/) or "..", so it is not
// always usable as a file name.
TEST(PathTest, BaseNameSplitsOnTheSeparatorsNamed) {
  struct Row {
    std::string path, separators, expected;
  } rows[] = {
      {"photo.png", "/\\", "photo.png"},
      {"../../evil.txt", "/\\", "evil.txt"},
      {"C:\\x\\y.txt", "/\\", "y.txt"},
      {"/etc/passwd", "/\\", "passwd"},
      {"dir/", "/\\", ""},
      {"a\\b/c", "/\\", "c"},
      {"a/b\\c", "/\\", "c"},
      {"..", "/\\", ".."},
      {"", "/\\", ""},
      {"..notes.txt", "/\\", "..notes.txt"},
      {"a/b\\c", "/", "b\\c"},
      {"C:\\x\\y.txt", "/", "C:\\x\\y.txt"},
      {"docs/read me.txt", "/", "read me.txt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(files::BaseName(row.path, row.separators), row.expected)
        << row.path << " split on " << row.separators;
  }
}

TEST(FilesTest, MakeFoldersCreatesParentsAndAcceptsExisting) {
  TempDir dir;
  EXPECT_EQ(files::MakeFolders(dir.Sub("a/b/c")), "");
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(files::MakeFolders(dir.Sub("a/b/c/")), "") << "existing, trailing slash";
  EXPECT_EQ(files::MakeFolders(dir.Sub("a//b")), "");
  EXPECT_EQ(files::MakeFolders(dir.Sub("d/e/")), "") << "new, trailing slash";
  EXPECT_EQ(stat(dir.Sub("d/e").c_str(), &st), 0);
}

// What MakeFolders(path) answers to a user without root's rights. Root
// passes every permission check, so as root the call runs in a child that
// has given up root, and its answer comes back through a pipe.
std::string MakeFoldersWithoutRoot(const std::string& path) {
  if (geteuid() != 0) return files::MakeFolders(path);
  int ends[2];
  if (pipe(ends) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    // The group goes first: once setuid has given up root, setgid would be refused.
    const std::string answer = setgid(65534) == 0 && setuid(65534) == 0
                                   ? files::MakeFolders(path)
                                   : "(could not give up root)";
    const bool written =
        write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
    // would otherwise run or print twice.
    _exit(written ? 0 : 1);
  }
  // While the parent holds a write end, ReadAll would never see the end of the pipe.
  close(ends[1]);
  const files::ReadResult answer = files::ReadAll(ends[0], "answer");
  close(ends[0]);
  int status = 0;
  // A failed fork is tested first, since waitpid with -1 would wait for any child.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !answer.content) {
    return "(the child failed)";
  }
  return *answer.content;
}

TEST(FilesTest, MakeFoldersReportsWhatIsInTheWay) {
  TempDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(files::MakeFolders(dir.Sub("file")), "Not a directory");
  EXPECT_EQ(files::MakeFolders(dir.Sub("file/sub")), "Not a directory");
  EXPECT_NE(files::MakeFolders(""), "");
  // Anyone may enter the folder, nobody may add to it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  EXPECT_EQ(MakeFoldersWithoutRoot(dir.Sub("locked/x")), "Permission denied");
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  // The same path now works, so the mode alone caused the refusal.
  EXPECT_EQ(files::MakeFolders(dir.Sub("locked/x")), "");
}

TEST(FilesTest, WorkingDirectoryIsAbsolute) {
  TempDir dir;
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string error;
  const std::optional<std::string> cwd = files::WorkingDirectory(error);
  // The working directory belongs to the whole process, so it is put back before a failed check on
  // the result can leave the test.
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(cwd) << error;
  EXPECT_EQ(*cwd, std::filesystem::canonical(dir.path()).string());
}

TEST(FilesTest, ReadFileGivesTheWholeFile) {
  TempDir dir;
  std::string big(200000, 'x');  // more than one read's buffer
  // The explicit length keeps the zero byte; without it the literal would end there and add
  // nothing. A read that stopped at a zero byte would lose the tail.
  big += std::string("\0tail", 5);
  dir.Write("big", big);
  dir.Write("empty", "");
  files::ReadResult read = files::ReadFile(dir.Sub("big"));
  ASSERT_TRUE(read.content) << read.error;
  EXPECT_EQ(*read.content, big);
  read = files::ReadFile(dir.Sub("empty"));
  // An empty file still has content, an empty string, which sets it apart from a failed read.
  ASSERT_TRUE(read.content) << read.error;
  EXPECT_EQ(*read.content, "");
}

TEST(FilesTest, ReadFileNamesThePathAndTheCause) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Sub("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  struct Row {
    std::string name, cause;
  } rows[] = {
      {"missing", "No such file or directory"},
      {"folder", "not a regular file"},
      {"fifo", "not a regular file"},  // never waits for a writer
  };
  for (const Row& row : rows) {
    const files::ReadResult read = files::ReadFile(dir.Sub(row.name));
    EXPECT_FALSE(read.content) << row.name;
    EXPECT_EQ(read.error, dir.Sub(row.name) + ": " + row.cause) << row.name;
  }
}

TEST(FilesTest, ReadAllReadsAPipeToItsEnd) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  // Three bytes fit in the pipe, so the write needs no reader yet. Closing this end is what lets
  // ReadAll finish.
  close(ends[1]);
  const files::ReadResult read = files::ReadAll(ends[0], "pipe");
  close(ends[0]);
  ASSERT_TRUE(read.content) << read.error;
  EXPECT_EQ(*read.content, "abc");
  // The descriptor is already closed, so the read must fail and give the label as the error's
  // prefix.
  const files::ReadResult closed = files::ReadAll(ends[0], "pipe");
  EXPECT_FALSE(closed.content);
  EXPECT_EQ(closed.error, "pipe: Bad file descriptor");
}

}  // namespace
