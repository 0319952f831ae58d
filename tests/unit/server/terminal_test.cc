#include "server/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/console/line_writer.h"
#include "platform/progress/transfers.h"
#include "platform/text/width.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal, as the operator's: the side a program writes to.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name != nullptr) terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // Both ends stay open for the life of the process: a started ticker asks
  // the terminal's width until the process ends.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Resizes the terminal, as a window being resized does.
  bool SetColumns(int columns) const {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    return ::ioctl(terminal, TIOCSWINSZ, &size) == 0;
  }

  int terminal = -1;

 private:
  int master_ = -1;
};

// Every byte written to `file` so far.
std::string Written(FILE* file) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  ssize_t got;
  while ((got = ::pread(::fileno(file), buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

// The status line drawn last in `written`: what follows the last erase
// ("\r\x1b[K", written before each redraw but the first) or line feed.
std::string LastStatus(const std::string& written) {
  static const std::string kErase = "\r\x1b[K";
  size_t from = 0;
  const size_t erase = written.rfind(kErase);
  if (erase != std::string::npos) from = erase + kErase.size();
  const size_t feed = written.rfind('\n');
  if (feed != std::string::npos && feed + 1 > from) from = feed + 1;
  return written.substr(from);
}

int Columns(const std::string& status) { return text::DisplayWidth(status); }

// Waits, within `seconds`, until the last status line drawn satisfies
// `done`; returns it.
template <typename Condition>
std::string WaitForStatus(FILE* file, double seconds, Condition done) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::string status = LastStatus(Written(file));
  while (!done(status) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = LastStatus(Written(file));
  }
  return status;
}

// The status line fits the terminal's width, asked at each redraw: after a
// resize during a transfer the next line fits the new width, narrower or
// wider.
TEST(StatusTickerTest, TheStatusLineFollowsAResizedTerminal) {
  Pty pty;
  ASSERT_GE(pty.terminal, 0);
  ASSERT_TRUE(pty.SetColumns(100));
  // A started ticker, its log and its transfers are never freed (held here,
  // where the leak checker sees them).
  static FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  static auto* const log = new console::LineWriter(::fileno(file));
  static auto* const transfers = new progress::TransferRegistry;
  static auto* const ticker = new StatusTicker;
  // A long name: the line takes every column it is given.
  progress::TransferRegistry::Transfer transfer = transfers->Begin(
      progress::Direction::kSend, "/files/" + std::string(300, 'n') + ".mkv", 1 << 30);
  transfer.Add(1 << 20);
  ticker->Start(*transfers, *log, pty.terminal);

  // One column is left free.
  std::string status = WaitForStatus(file, 5, [](const std::string& s) { return !s.empty(); });
  ASSERT_FALSE(status.empty()) << "no status line drawn";
  EXPECT_EQ(Columns(status), 99) << status;

  ASSERT_TRUE(pty.SetColumns(40));
  status = WaitForStatus(file, 3, [](const std::string& s) { return Columns(s) <= 39; });
  EXPECT_EQ(Columns(status), 39) << "the line drawn after the terminal became 40 columns wide: "
                                 << status;

  ASSERT_TRUE(pty.SetColumns(120));
  status = WaitForStatus(file, 3, [](const std::string& s) { return Columns(s) > 39; });
  EXPECT_EQ(Columns(status), 119) << "the line drawn after the terminal became 120 columns wide: "
                                  << status;
  ticker->Stop();
  EXPECT_EQ(LastStatus(Written(file)), "") << "the status line is erased";
}

}  // namespace
