#include "platform/console/console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/console/line_writer.h"

namespace {

// No interrupt arrives in these tests: the work runs to its end on its own
// thread, and what it leaves behind must be visible to the caller.
TEST(RunUnlessInterruptedTest, ConcurrentWorkHandsBackItsResult) {
  for (int round = 0; round < 20; ++round) {
    auto result = std::make_shared<std::vector<std::string>>();
    ASSERT_TRUE(console::RunUnlessInterrupted(
        [result, round] { result->assign(3, "round " + std::to_string(round)); },
        console::Interruptions()))
        << round;
    EXPECT_EQ(*result, std::vector<std::string>(3, "round " + std::to_string(round)));
  }
}

TEST(RunUnlessInterruptedTest, ConcurrentWorkFailureReachesTheCaller) {
  try {
    console::RunUnlessInterrupted([] { throw std::runtime_error("lookup failed"); },
                                  console::Interruptions());
    FAIL() << "the work's exception was swallowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "lookup failed");
  }
}

// Runs `end` in a child process whose standard output and error are one
// pipe and whose standard input is closed, after `lines` log lines written
// behind on standard error from two threads; returns everything the child
// wrote.
std::string OutputOfAnEnd(int lines, const std::function<void()>& end) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);  // nothing of the test's own output is left for the child to write
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(STDIN_FILENO);
    auto* log = new console::LineWriter(STDERR_FILENO);  // alive until the end, like the service's
    std::thread other([&] {
      for (int i = 0; i < lines / 2; ++i) log->Write("other " + std::to_string(i));
    });
    for (int i = 0; i < lines - lines / 2; ++i) log->Write("main " + std::to_string(i));
    other.join();
    end();
    _exit(99);  // not reached
  }
  ::close(fds[1]);
  std::string all;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) all += "[ended badly]";
  return all;
}

// However the program ends (Exit: the interrupt key while serving; Stop: a
// console stop and the failure block), the log lines written behind before
// it are all out, whole, in each thread's order, and before the stop's text.
TEST(ProgramEndTest, NoLogLineIsLost) {
  constexpr int kLines = 4000;
  const std::vector<std::pair<const char*, std::function<void()>>> ends = {
      {"exit", [] { console::Exit(0); }},
      {"stop", [] { console::Stop("the block", "the prompt"); }},
  };
  for (const auto& [name, end] : ends) {
    const std::string all = OutputOfAnEnd(kLines, end);
    int next[2] = {0, 0};
    size_t start = 0;
    std::string rest;
    while (start < all.size()) {
      const size_t newline = all.find('\n', start);
      const std::string line = all.substr(start, newline == std::string::npos ? std::string::npos
                                                                             : newline - start);
      start = newline == std::string::npos ? all.size() : newline + 1;
      const int who = line.rfind("main ", 0) == 0 ? 0 : line.rfind("other ", 0) == 0 ? 1 : -1;
      if (who < 0 || !rest.empty()) {
        rest += line + "\n";
        continue;
      }
      ASSERT_EQ(line, (who == 0 ? "main " : "other ") + std::to_string(next[who]))
          << name << ": a line lost, mixed or out of order";
      ++next[who];
    }
    EXPECT_EQ(next[0] + next[1], kLines) << name;
    EXPECT_EQ(rest, name == std::string("stop") ? "the block\nthe prompt\n" : "") << name;
  }
}

}  // namespace
