#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "platform/system.h"

namespace {

TEST(CaptureShellTest, ReturnsStandardOutputAsText) {
  const struct {
    std::string command;
    std::optional<std::string> expected;
  } rows[] = {
      {"printf 'a\\nb'", std::string("a\nb")},
      {"echo out; echo err >&2", std::string("out\n")},  // standard error is not captured
      {"printf '\\344\\270\\255\\346\\226\\207\\n'", std::string("中文\n")},
      {"exit 3", std::string("")},  // a failing command still has an output: none
      {"true", std::string("")},
      {"printf 'a\\377b'", std::nullopt},     // not UTF-8: cannot be read as text
      {"printf '\\300\\200'", std::nullopt},  // an overlong form
      {"printf 'a\\000b'", std::string("a\0b", 3)},
  };
  RealSystem system("prompt");
  for (const auto& row : rows) {
    EXPECT_EQ(system.CaptureShell(row.command), row.expected) << row.command;
  }
}

TEST(CaptureShellTest, ReadsLongOutputWhole) {
  RealSystem system("prompt");
  const std::optional<std::string> output =
      system.CaptureShell("head -c 1000000 /dev/zero | tr '\\000' a");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, std::string(1000000, 'a'));
}

TEST(RunShellTest, ReturnsTheWaitStatus) {
  RealSystem system("prompt");
  const int exited = system.RunShell("exit 3");
  ASSERT_TRUE(WIFEXITED(exited));
  EXPECT_EQ(WEXITSTATUS(exited), 3);
  const int ok = system.RunShell("test \"$(echo x)\" = x");
  ASSERT_TRUE(WIFEXITED(ok));
  EXPECT_EQ(WEXITSTATUS(ok), 0);
}

// The program blocks the interrupt signal in its own threads; a command it
// starts must still be ended by one, and must not inherit an ignored
// broken-pipe signal.
TEST(RunShellTest, CommandGetsDefaultSignalHandling) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);

  RealSystem system("prompt");
  const int interrupted = system.RunShell("kill -INT $$; sleep 5");
  const int piped = system.RunShell("kill -PIPE $$; sleep 5");

  sigaction(SIGPIPE, &previousPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(WIFSIGNALED(interrupted)) << interrupted;
  EXPECT_EQ(WTERMSIG(interrupted), SIGINT);
  ASSERT_TRUE(WIFSIGNALED(piped)) << piped;
  EXPECT_EQ(WTERMSIG(piped), SIGPIPE);
}

}  // namespace
