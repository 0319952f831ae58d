/*
 * Checks the built-in index page text, how Verificate brings index.html in the working directory
 * in line with it, and what the failure block prints before the process ends. The tests of
 * Verificate first move into a fresh TempDir, since it takes no path. Whether it rewrote a file is
 * read from the modification time, which is set far into the past beforehand.
 */
#include "main/page_template.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "main/failure.h"
#include "temp_dir.h"

namespace {

std::string Crlf(std::string text, const std::string& ending) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += ending;
    } else {
      out += c;
    }
  }
  return out;
}

// The result of stat is not checked: for a missing file the zeroed struct gives time 0.
timespec ModificationTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(PageTemplateTest, IndexHas29LinesAndNoFinalLineFeed) {
  std::string text = INDEX;
  // Counting starts at one because the last line has no line feed: 28 line feeds make 29 lines.
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 29u);
  EXPECT_EQ(text.back(), '>');
  EXPECT_EQ(text.substr(0, 16), "<!DOCTYPE html>\n");
  EXPECT_NE(text.find("            <form method=\"POST\" action=\"/message\"><input type=\"text\" "
                      "name=\"data\"><input type=\"submit\" value=\"文本发送\"></form>\n"),
            std::string::npos);
  EXPECT_EQ(text.find(" \n"), std::string::npos) << "no line ends in white space";
  EXPECT_EQ(text.find('\t'), std::string::npos);
}

TEST(PageTemplateTest, VerificateWritesOrKeepsTheFile) {
  struct Row {
    std::string label;
    bool present;
    std::string content;
    // False where the content equals INDEX once line ends are made alike. Such a file keeps its
    // bytes, so a CRLF copy stays CRLF; a byte-order mark or one added final line feed is enough
    // for a rewrite.
    bool rewritten;
  } rows[] = {
      {"missing", false, "", true},
      {"equal", true, INDEX, false},
      {"CRLF line ends", true, Crlf(INDEX, "\r\n"), false},
      {"lone CR line ends", true, Crlf(INDEX, "\r"), false},
      {"byte-order mark", true, "\xEF\xBB\xBF" + std::string(INDEX), true},
      {"final line feed added", true, std::string(INDEX) + "\n", true},
      {"other content", true, "<html></html>", true},
      {"empty", true, "", true},
      {"not UTF-8", true, "\xff\xfe", true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    ScopedChdir here(dir.path());
    if (row.present) dir.Write("index.html", row.content);
    timespec before = ModificationTime(dir.Sub("index.html"));
    // A file left alone keeps its time; make any rewrite visible in it.
    timespec past[2] = {{1000000, 0}, {1000000, 0}};
    if (row.present) utimensat(AT_FDCWD, dir.Sub("index.html").c_str(), past, 0);
    // Read again after utimensat, so that the old date, not the time of dir.Write, is what the
    // later reading is compared with.
    before = ModificationTime(dir.Sub("index.html"));
    Verificate();
    EXPECT_EQ(dir.Read("index.html"), row.rewritten ? std::string(INDEX) : row.content)
        << row.label;
    if (row.present) {
      timespec after = ModificationTime(dir.Sub("index.html"));
      EXPECT_EQ(after.tv_sec != before.tv_sec, row.rewritten) << row.label;
    }
  }
}

TEST(PageTemplateTest, VerificateReportsAFileThatCannotBeWritten) {
  TempDir dir;
  ScopedChdir here(dir.path());
  // A directory of that name cannot be opened for writing, even by root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir("index.html", 0755), 0);
  EXPECT_THROW(Verificate(), TemplateFileError);
}

// The block goes out whole, then the prompt on the line after it, and the
// program ends with status 0 once a line (here: the end of input) is read.
TEST(FailureBlockTest, ShowsTheBlockThenThePromptAndEndsWithZero) {
  TempDir dir;
  const std::string shown = dir.Sub("stdout");
  // The statement runs in a child process, so the test runner keeps its own streams. Codes 3 and 4
  // tell a failed redirection from the wanted 0.
  EXPECT_EXIT(
      {
        if (!std::freopen(shown.c_str(), "w", stdout)) std::_Exit(3);
        if (!std::freopen("/dev/null", "r", stdin)) std::_Exit(4);
        ShowFailureBlock();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(dir.Read("stdout"), FailureBlock() + kStopPrompt);
}

}  // namespace
