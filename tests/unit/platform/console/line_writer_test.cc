#include "platform/console/line_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace console {
namespace {

std::string ReadAll(int fd) {
  std::string all;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

// Reads exactly `size` bytes (or up to the end).
std::string ReadAllOf(int fd, size_t size) {
  std::string all;
  char buffer[65536];
  while (all.size() < size) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - all.size()));
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

TEST(LineWriterTest, WritesEachLineWithItsNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    LineWriter log(fds[1]);
    log.Write("first");
    log.Write("");
    log.Write("third line");
  }
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "first\n\nthird line\n");
  ::close(fds[0]);
}

// Many threads writing lines longer than a pipe writes atomically: every line
// arrives whole, once, and each thread's lines in the order it wrote them.
TEST(LineWriterTest, ConcurrentLinesStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(fds[0]); });
  constexpr int kThreads = 8;
  constexpr int kLines = 60;
  {
    LineWriter log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          // 10 bytes to 90 KiB, so some lines exceed any atomic pipe write.
          size_t length = (i % 3 == 0) ? 90 * 1024 : 10 + static_cast<size_t>(i);
          std::string line = std::to_string(t) + ":" + std::to_string(i) + ":";
          line += std::string(length, static_cast<char>('a' + t));
          log.Write(line);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // thread -> index of its next line
  size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line cut";
    std::string line = received.substr(start, end - start);
    start = end + 1;
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << line.substr(0, 40);
    int t = std::stoi(line.substr(0, first));
    int i = std::stoi(line.substr(first + 1, second - first - 1));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    size_t length = (i % 3 == 0) ? 90 * 1024 : 10 + static_cast<size_t>(i);
    EXPECT_EQ(line.substr(second + 1), std::string(length, static_cast<char>('a' + t)))
        << "line " << t << ":" << i << " mixed with another";
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Many threads writing short lines as fast as they can, the ring taken by
// the writer's thread meanwhile: every line once, whole, in its thread's
// order.
TEST(LineWriterTest, ConcurrentShortLinesStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(fds[0]); });
  constexpr int kThreads = 16;
  constexpr int kLines = 5000;
  {
    LineWriter log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Write(std::to_string(t) + " " + std::to_string(i) + std::string(i % 40, 'x'));
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line cut";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, space));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const int i = next[t]++;
    ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(i) + std::string(i % 40, 'x'))
        << "lost, mixed or out of order";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Lines longer than the whole queue, among short ones from other threads:
// each goes out whole, after the lines its thread wrote before it.
TEST(LineWriterTest, ConcurrentLinesLongerThanTheQueueStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(fds[0]); });
  constexpr int kThreads = 4;
  constexpr int kLines = 6;
  // Every other line is half as long again as the queue.
  auto lineOf = [](int t, int i) {
    const size_t length = i % 2 == 1 ? LineWriter::kQueueBytes * 3 / 2 : 10;
    return std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(length, static_cast<char>('a' + t));
  };
  {
    LineWriter log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, &lineOf, t] {
        for (int i = 0; i < kLines; ++i) log.Write(lineOf(t, i));
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<int> next(kThreads, 0);
  for (size_t start = 0; start < received.size();) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line cut";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    ASSERT_LT(next[t], kLines) << "thread " << t << ": a line too many";
    ASSERT_TRUE(line == lineOf(t, next[t]))
        << "thread " << t << ", line " << next[t] << ": lost, mixed or out of order";
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Whether thread `tid` of this process is blocked in a futex wait (a mutex or
// a condition variable).
bool AsleepInFutexWait(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return tid != 0 && (file >> number) && number == SYS_futex;
}

// While the descriptor takes nothing, callers queue up to a bound and then
// wait; once it is read again, every line arrives.
TEST(LineWriterTest, AStalledDescriptorHoldsBackCallersInsteadOfGrowing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kLines = 2048;
  const std::string line(1023, 'q');  // 1 KiB with its newline: 2 MiB in all
  std::atomic<int> written{0};
  std::string received;
  {
    LineWriter log(fds[1]);
    std::thread stuck([&] { log.Write(std::string(256 * 1024, 's')); });  // fills the pipe
    // The queued lines start once the pipe is full: none of them can slip
    // into the pipe ahead of the stalled write.
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    int buffered = 0;
    for (int i = 0; i < 500 && buffered < capacity; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(::ioctl(fds[0], FIONREAD, &buffered), 0);
    }
    ASSERT_EQ(buffered, capacity) << "the first write never filled the pipe";
    std::atomic<pid_t> queuedThread{0};
    std::atomic<bool> allQueued{false};
    std::thread queued([&] {
      queuedThread = static_cast<pid_t>(::syscall(SYS_gettid));
      for (int i = 0; i < kLines; ++i) {
        log.Write(line);
        ++written;
      }
      allQueued = true;
    });
    // Wait until the queueing thread is held back (asleep in a futex wait
    // with about 1 MiB queued) or has queued every line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allQueued && !(written >= 1000 && AsleepInFutexWait(queuedThread)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // At most 1 MiB waits while nothing is read.
    EXPECT_FALSE(allQueued) << "every line was queued while nothing was read";
    EXPECT_LE(written.load(), 1025);
    received = ReadAllOf(fds[0], 256 * 1024 + 1 + kLines * 1024);
    stuck.join();
    queued.join();
  }
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(written.load(), kLines);
  int big = 0;
  int small = 0;
  for (size_t start = 0; start < received.size();) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line cut";
    std::string got = received.substr(start, end - start);
    big += got == std::string(256 * 1024, 's');
    small += got == line;
    start = end + 1;
  }
  EXPECT_EQ(big, 1);
  EXPECT_EQ(small, kLines);
}

// Reads from the non-blocking `fd` until `wanted` has come, for up to `seconds`.
std::string ReadUntil(int fd, const std::string& wanted, int seconds) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (all.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable = {fd, POLLIN, 0};
    ::poll(&readable, 1, 100);
    all += ReadAll(fd);
  }
  return all;
}

// The writer's thread sleeps until something comes, however long it has been
// idle: what comes after a quiet spell longer than any nap a writer might
// take goes out with no Flush to push it.
TEST(LineWriterTest, WhatComesAfterAQuietSpellGoesOutWithoutAFlush) {
  struct Row {
    const char* label;
    std::function<void(LineWriter&)> act;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a line", [](LineWriter& log) { log.Write("after the pause"); }, "after the pause\n"},
      {"a status", [](LineWriter& log) { log.SetStatus("upload a 10%"); }, "upload a 10%"},
  };
  for (const Row& row : rows) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    {
      LineWriter log(fds[1]);
      log.Write("before");
      EXPECT_EQ(ReadUntil(fds[0], "before\n", 5), "before\n") << row.label;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      row.act(log);
      EXPECT_EQ(ReadUntil(fds[0], row.expected, 5), row.expected) << row.label;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The ids of this process's threads.
std::set<pid_t> Threads() {
  std::set<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(tasks);
  return ids;
}

// A field of thread `tid`'s /proc status ("voluntary_ctxt_switches",
// "Name"), or "".
std::string TaskStatus(pid_t tid, const std::string& field) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// An idle writer's thread sleeps on its condition variable and is not woken
// until something comes: once it has written a line it gives up the CPU once
// (to sleep), not again and again to look for more.
TEST(LineWriterTest, AnIdleWriterStaysAsleep) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::set<pid_t> before = Threads();
  {
    LineWriter log(fds[1]);
    pid_t writer = 0;
    for (pid_t tid : Threads()) {
      if (before.count(tid) == 0 && TaskStatus(tid, "Name") == "line writer") writer = tid;
    }
    ASSERT_NE(writer, 0) << "the writer's thread not found";
    log.Write("a line");
    ASSERT_EQ(ReadUntil(fds[0], "a line\n", 5), "a line\n");
    const std::string switches = TaskStatus(writer, "voluntary_ctxt_switches");
    ASSERT_FALSE(switches.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(std::stol(TaskStatus(writer, "voluntary_ctxt_switches")) - std::stol(switches), 1)
        << "the idle writer woke up";
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineWriterTest, AFailingDescriptorDropsLinesAndKeepsWorking) {
  TempDir dir;
  int fd = ::open(dir.Sub("log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  int readOnly = ::open(dir.Sub("log").c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  {
    LineWriter broken(readOnly);
    broken.Write("lost");  // EBADF: dropped, and the call returns
    broken.Write("lost too");
    LineWriter log(fd);
    log.Write("kept");
  }
  ::close(readOnly);
  ::close(fd);
  EXPECT_EQ(dir.Read("log"), "kept\n");
}

// On a terminal the writer keeps a status line below the log lines: erased
// before lines are written, drawn again after them, in one write.
TEST(LogStatusTest, TheStatusLineStaysBelowWholeLogLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  {
    LineWriter log(fds[1]);
    log.Write("first");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "first\n") << "no status: the lines alone";
    log.SetStatus("upload a 50%");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "upload a 50%");
    log.SetStatus("upload a 50%");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "") << "unchanged: not drawn again";
    log.Write("second");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "\r\x1b[Ksecond\nupload a 50%") << "erased, the line, drawn again";
    log.SetStatus("upload a 60%");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "\r\x1b[Kupload a 60%");
    log.SetStatus("");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "\r\x1b[K") << "erased when no transfer is left";
    log.Write("third");
    log.Flush();
    EXPECT_EQ(ReadAll(fds[0]), "third\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace console
