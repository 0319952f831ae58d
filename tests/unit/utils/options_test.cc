/*
 * Checks the path from command line to settings, and the texts shown along the way.
 * BuildOptionParser and SettingsFrom are tested directly, then through GetParameters, which takes
 * the program name as its first argument, prints an empty line and either returns settings or ends
 * the process. A FakeSystem supplies the answers to the desktop query, so default folders are
 * predictable. Runs that exit are made in child processes, and the remaining tests cover desktop
 * path trimming, the tips text and backslash replacement.
 */
#include "utils/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "utils/utils.h"

namespace {

using ::testing::ExitedWithCode;
using Kind = cli::ParseResult::Kind;

// The exact command GetDesktopPath has to run, compared with what the fake system recorded.
constexpr char kQuery[] = "xdg-user-dir DESKTOP_DIR";

// Labels a failed row. The brackets keep an empty argument visible: {"--S", ""} becomes [--S][].
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// The desktop is asked for twice, the save folder's default first: two
// different answers show in the settings which default took which.
TEST(GetParametersTest, DefaultsAskForTheDesktopTwiceSaveFolderFirst) {
  FakeSystem system;
  // Each answer loses its line feed and gains /SaveToHere, so "/first\n" ends up as
  // /first/SaveToHere.
  system.captureQueue = {std::string("/first\n"), std::string("/second\n")};
  testing::internal::CaptureStdout();
  const Settings settings = UTILS::GetParameters({"./lanpass"}, system);
  // The single empty line is printed on the successful path too, not just before help.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  EXPECT_EQ(settings.port, 8001);
  EXPECT_EQ(settings.staticDirectory, "/first/SaveToHere");
  EXPECT_EQ(settings.sharingDirectory, "/second/SaveToHere");
}

// The query runs twice whatever options are given: a given save folder
// still leaves the second answer to the sharing folder's default.
TEST(GetParametersTest, OptionsReplaceDefaultsAndTheQueryStillRunsTwice) {
  // The expected Settings list port, sharing folder and save folder in that order, which is why /2
  // stands before /1. The ports show that no range is enforced (-1 and 70000 pass) and that
  // full-width digits between spaces are read as 80.
  const struct {
    std::vector<std::string> args;
    Settings expected;
  } rows[] = {
      {{"prog"}, {8001, "/2/SaveToHere", "/1/SaveToHere"}},
      {{"prog", "-dir", "save"}, {8001, "/2/SaveToHere", "save"}},
      {{"prog", "-s", "share"}, {8001, "share", "/1/SaveToHere"}},
      {{"prog", "-p", "80", "-dir", "C:\\a", "-s", "./b"}, {80, "./b", "C:\\a"}},
      {{"prog", "--port=-1", "--S", ""}, {-1, "", "/1/SaveToHere"}},
      {{"prog", "-p", " \uFF18\uFF10 "}, {80, "/2/SaveToHere", "/1/SaveToHere"}},
      {{"prog", "-p", "70000"}, {70000, "/2/SaveToHere", "/1/SaveToHere"}},
  };
  for (const auto& row : rows) {
    // Each row gets a new fake, so that it starts with both queued answers and an empty history.
    FakeSystem system;
    system.captureQueue = {std::string("/1\n"), std::string("/2\n")};
    // No row expects this value, so a folder taken from it would show up as a mismatch.
    system.captureOutput = "/third answer\n";
    testing::internal::CaptureStdout();
    const Settings settings = UTILS::GetParameters(row.args, system);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n") << Joined(row.args);
    EXPECT_EQ(settings.port, row.expected.port) << Joined(row.args);
    EXPECT_EQ(settings.sharingDirectory, row.expected.sharingDirectory) << Joined(row.args);
    EXPECT_EQ(settings.staticDirectory, row.expected.staticDirectory) << Joined(row.args);
  }
}

TEST(OptionTableTest, EverySpellingReachesItsSetting) {
  // Covers separate, attached (-p8001) and equals-sign values as well as shortened names such as
  // --po and -d. In the help and error rows the last three columns are fillers that are not
  // compared.
  const struct {
    std::vector<std::string> args;
    Kind kind;
    long long port;
    std::string sharing;
    std::string save;
  } rows[] = {
      {{"-p", "1"}, Kind::kOk, 1, "/d/SaveToHere", "/d/SaveToHere"},
      {{"--p", "2"}, Kind::kOk, 2, "/d/SaveToHere", "/d/SaveToHere"},
      {{"-port", "3"}, Kind::kOk, 3, "/d/SaveToHere", "/d/SaveToHere"},
      {{"--port", "4"}, Kind::kOk, 4, "/d/SaveToHere", "/d/SaveToHere"},
      {{"-p8001"}, Kind::kOk, 8001, "/d/SaveToHere", "/d/SaveToHere"},
      {{"--po=5"}, Kind::kOk, 5, "/d/SaveToHere", "/d/SaveToHere"},
      {{"-dir", "a"}, Kind::kOk, 8001, "/d/SaveToHere", "a"},
      {{"--dir", "a"}, Kind::kOk, 8001, "/d/SaveToHere", "a"},
      {{"-d", "a"}, Kind::kOk, 8001, "/d/SaveToHere", "a"},
      {{"--d", "a"}, Kind::kOk, 8001, "/d/SaveToHere", "a"},
      {{"-s", "b"}, Kind::kOk, 8001, "b", "/d/SaveToHere"},
      {{"--s", "b"}, Kind::kOk, 8001, "b", "/d/SaveToHere"},
      {{"-S", "b"}, Kind::kOk, 8001, "b", "/d/SaveToHere"},
      {{"--S", "b"}, Kind::kOk, 8001, "b", "/d/SaveToHere"},
      {{"-h"}, Kind::kHelp, 0, "", ""},
      {{"--help"}, Kind::kHelp, 0, "", ""},
      {{"--h"}, Kind::kHelp, 0, "", ""},
      {{"-po"}, Kind::kError, 0, "", ""},
      {{"-p", "8001abc"}, Kind::kError, 0, "", ""},
      {{"-dir"}, Kind::kError, 0, "", ""},
      {{"extra"}, Kind::kError, 0, "", ""},
  };
  FakeSystem system;
  system.captureOutput = "/d";
  // One parser serves all the rows, so a value left over from an earlier Parse would show in a
  // later row that expects the default.
  const cli::OptionParser parser = BuildOptionParser("prog", system);
  for (const auto& row : rows) {
    // Parse takes the arguments without the program name, unlike GetParameters.
    const cli::ParseResult result = parser.Parse(row.args);
    // Stops at the first wrong kind, because the lines below read values that are meaningful only
    // for a successful parse.
    ASSERT_EQ(result.kind, row.kind) << Joined(row.args) << " " << result.message;
    if (row.kind != Kind::kOk) continue;
    const Settings settings = SettingsFrom(result.values);
    EXPECT_EQ(settings.port, row.port) << Joined(row.args);
    EXPECT_EQ(settings.sharingDirectory, row.sharing) << Joined(row.args);
    EXPECT_EQ(settings.staticDirectory, row.save) << Joined(row.args);
  }
}

TEST(OptionTableTest, HelpShowsUsageDescriptionAndEachOption) {
  FakeSystem system;
  system.captureOutput = "/d";
  const std::string help = BuildOptionParser("./lanpass", system).HelpText();
  // Each piece may stand anywhere in the help. The closing line feed in each one also checks that
  // nothing follows it on its line.
  const std::string parts[] = {
      "./lanpass [-h(查看帮助)] [-p(端口号)] [-dir(保存路径)] [-s(共享路径)]\n",
      "\x1b[033m自定义参数工具(建议使用反斜杠 \"/\" 号)\x1b[0m --> 使用示例:\x1b[032m ./lanpass -p "
      "8001 -s C:\\Users\\XXX\\Sharing \x1b[0m\n",
      "-h, --help\n",
      "-p PORT, --p PORT, -port PORT, --port PORT\n",
      "HTTP 服务端口, 示例:\x1b[032m -p 8001 \x1b[0m\n",
      "-dir STATICDIRECTORY, --dir STATICDIRECTORY\n",
      "静态文件保存目录, 示例:\x1b[032m -dir C:/Users/XXX/SaveToHere \x1b[0m\n",
      "-s SHARINGDIRECTORY, --s SHARINGDIRECTORY, -S SHARINGDIRECTORY, --S SHARINGDIRECTORY\n",
      "共享文件夹目录, 可以不设置共享, 示例:\x1b[032m -s C:\\Users\\XXX\\Sharing \x1b[0m\n",
  };
  for (const std::string& part : parts) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\nnot in\n" << help;
  }
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the usage
  // line and the blank line after it must open the help.
  EXPECT_EQ(
      help.rfind("usage: ./lanpass [-h(查看帮助)] [-p(端口号)] [-dir(保存路径)] [-s(共享路径)]\n\n",
                 0),
      0u)
      << help;
}

// The exit paths run in a child process. Standard output is sent to
// standard error there, so that the death-test matcher sees all of it.
class GetParametersExitTest : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs just this test up to the exit
  // statement, instead of carrying on from a forked copy of the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Builds the expected text from the same program name and desktop answer that the child gets, so
  // the two can be compared in full.
  static std::string HelpText() {
    FakeSystem system;
    system.captureOutput = "/d\n";
    return BuildOptionParser("./lanpass", system).HelpText();
  }
  static std::string ErrorText(const std::string& message) {
    FakeSystem system;
    system.captureOutput = "/d\n";
    return BuildOptionParser("./lanpass", system).ErrorText(message);
  }
  // Runs in the child and is expected not to return: GetParameters should exit, and a plain return
  // makes EXPECT_EXIT fail.
  static void Run(const std::vector<std::string>& args, bool mergeOutput) {
    if (mergeOutput) {
      std::fflush(stdout);  // what the child printed before this stays out
      // The matcher sees only standard error, so help written to standard output would otherwise
      // go unchecked.
      dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    FakeSystem system;
    system.captureOutput = "/d\n";
    UTILS::GetParameters(args, system);
  }
};

TEST_F(GetParametersExitTest, HelpPrintsAfterTheEmptyLineAndExitsZero) {
  const std::string expected = "\n" + HelpText();
  // In the last argument list -h comes before the bad port and wins, because arguments are handled
  // from left to right. The error test has the reverse order, where the bad port is reported
  // first.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"./lanpass", "-h"}, {"./lanpass", "--h"}, {"./lanpass", "-h", "-p", "bad"}}) {
    EXPECT_EXIT(Run(args, true), ExitedWithCode(0), ::testing::Eq(expected)) << Joined(args);
  }
}

TEST_F(GetParametersExitTest, ErrorGoesToStandardErrorAndExitsTwo) {
  // Messages name an option by all its spellings joined with slashes. -po is refused because it
  // could be -p with the value o or a shortened -port, whereas --po is accepted elsewhere as
  // --port.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"./lanpass", "-p", "8001abc"},
       "option -p/--p/-port/--port: invalid integer value '8001abc'"},
      {{"./lanpass", "-p", "bad", "-h"}, "option -p/--p/-port/--port: invalid integer value 'bad'"},
      {{"./lanpass", "-po"}, "ambiguous option '-po': could be -p with value 'o' or -port"},
      {{"./lanpass", "-s"}, "option -s/--s/-S/--S needs a value"},
      {{"./lanpass", "x"}, "unexpected argument 'x'"},
  };
  for (const auto& row : rows) {
    // Only standard error is matched: the empty line went to standard output.
    EXPECT_EXIT(Run(row.args, false), ExitedWithCode(2), ::testing::Eq(ErrorText(row.message)))
        << Joined(row.args);
  }
}

TEST(GetDesktopPathTest, TrimsLineFeedsOnlyAndFallsBackToHome) {
  // Line feeds go from both ends but not from the middle, and spaces, tabs and carriage returns
  // stay. An empty answer stays empty; only a query with no result (nullopt) falls back to /home.
  const struct {
    std::optional<std::string> output;
    std::string expected;
  } rows[] = {
      {std::string("/home/u/Desktop\n"), "/home/u/Desktop"},
      {std::string("/home/u/Desktop"), "/home/u/Desktop"},
      {std::string("\n\n/x\n\n"), "/x"},
      {std::string(" /x \n"), " /x "},
      {std::string("/x\r\n"), "/x\r"},
      {std::string("\t/x\n"), "\t/x"},
      {std::string("/a\nb\n"), "/a\nb"},
      {std::string("/桌面\n"), "/桌面"},
      {std::string(""), ""},
      {std::string("\n\n"), ""},
      {std::nullopt, "/home"},
  };
  for (const auto& row : rows) {
    FakeSystem system;
    system.captureOutput = row.output;
    EXPECT_EQ(UTILS::GetDesktopPath(system), row.expected) << row.output.value_or("(none)");
    // Comparing the whole list also proves that one call runs the query exactly once.
    EXPECT_EQ(system.captureCommands, std::vector<std::string>{kQuery});
  }
}

TEST(TipsTest, ElevenLinesWithSlashesForBackslashes) {
  Settings settings;
  settings.port = -7;
  settings.sharingDirectory = "C:\\Users\\共享\\";
  settings.staticDirectory = ".\\save/here";
  // Only backslashes in the two folders are turned, so ".\\save/here" becomes ./save/here and a
  // trailing backslash becomes a trailing slash. The negative port is shown as it is.
  const std::string expected =
      "\x1b[033m【Morvane】\x1b[0m\n"
      "注意事项:\n"
      "\t1. 确保在同一网段下, 如同一热点或 WIFI 等\n"
      "\t2. 涉及到路径问题, 建议使用英文反斜杠号或使用双引号\n"
      "\t3. 设置好的目录, 系统会自动创建文件夹, 不必人为创建\n"
      "\t4. 共享文件夹不易过大, 加载需要一定时间\n"
      "初始化默认配置:\n"
      "\t1. port = -7\n"
      "\t2. sharingDirectory = C:/Users/共享/\n"
      "\t3. staticDirectory = ./save/here\n"
      "若更改配置, 在终端输入\x1b[036m ./bin/lanpass --h \x1b[0m查看文档...\n";
  EXPECT_EQ(UTILS::TipsText(settings, "./bin/lanpass"), expected);
  // Tips has to print exactly what TipsText returns, with nothing added before or after.
  testing::internal::CaptureStdout();
  UTILS::Tips(settings, "./bin/lanpass");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(TipsTest, PortLineShowsTheNumber) {
  // 65536 would turn into 0 in 16 bits, and the last value is the largest a 64-bit long long
  // holds, so a narrowed port would show.
  for (const long long port : {8001LL, 0LL, 65536LL, 9223372036854775807LL}) {
    Settings settings;
    settings.port = port;
    const std::string text = UTILS::TipsText(settings, "p");
    // The line feeds on both sides make the number match in full, so 8001 would not be found in
    // 80012.
    EXPECT_NE(text.find("\n\t1. port = " + std::to_string(port) + "\n"), std::string::npos) << port;
  }
}

TEST(SlashBackslashTest, ReplacesEveryBackslashAndNothingElse) {
  // Each backslash is replaced by itself, so a leading pair becomes two slashes. In the last row
  // the input holds a real tab, which stays, and then a backslash followed by the letter n, which
  // becomes /n.
  const struct {
    std::string input;
    std::string expected;
  } rows[] = {
      {"", ""},
      {"a\\b", "a/b"},
      {"\\\\server\\share\\", "//server/share/"},
      {"a/b", "a/b"},
      {"中文\\路径", "中文/路径"},
      {"C:\\Users\\XXX\\Sharing", "C:/Users/XXX/Sharing"},
      {" \t\\n", " \t/n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UTILS::SlashBackslash(row.input), row.expected) << row.input;
  }
}

}  // namespace
