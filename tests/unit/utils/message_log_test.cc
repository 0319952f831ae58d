/*
 * Checks the message log from the time stamp up to the file on disk. Time stamps are formatted
 * under a chosen TZ or a fake clock, record lines are compared as plain strings, and appends go to
 * real files in a temporary directory that is read back afterwards. The later tests run threads
 * against one log to show that records stay whole and that an append queues behind a lock held
 * elsewhere. TZ and the umask belong to the whole process, so the tests that change them put them
 * back.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_system.h"
#include "gtest/gtest.h"
#include "temp_dir.h"
#include "utils/utils.h"

namespace {

// Sets TZ for the life of the object, restoring the previous value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // The second tzset makes the C library take up the restored zone; without it, local times could
  // still follow the test's zone.
  ~ScopedTimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one set to an empty string, which old_ alone cannot do.
  bool hadOld_ = false;
};

struct TimeRow {
  const char* zone;
  time_t seconds;
  long nanoseconds;
  const char* expected;
};

TEST(FormatTimeTest, LocalTimeWithTruncatedMilliseconds) {
  // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east and second 0 reads
  // 08:00. The EST5EDT rule gives UTC-4 in June (06:13:20 becomes 02:13:20) and UTC-5 in
  // mid-November (22:13:20 becomes 17:13:20).
  const TimeRow rows[] = {
      {"UTC0", 0, 0, "1970-01-01 00:00:00:000"},
      {"UTC0", 0, 999999, "1970-01-01 00:00:00:000"},  // first millisecond
      {"UTC0", 0, 1000000, "1970-01-01 00:00:00:001"},
      {"UTC0", 0, 999999999, "1970-01-01 00:00:00:999"},  // last millisecond, never 1000
      {"UTC0", 1718000000, 42000000, "2024-06-10 06:13:20:042"},
      {"UTC0", 951868799, 999000000, "2000-02-29 23:59:59:999"},
      {"UTC0", 4102444799, 500000000, "2099-12-31 23:59:59:500"},
      {"CST-8", 0, 0, "1970-01-01 08:00:00:000"},
      {"CST-8", 1718000000, 123456789, "2024-06-10 14:13:20:123"},
      {"CST-8", 951868799, 999999999, "2000-03-01 07:59:59:999"},
      {"EST5EDT,M3.2.0,M11.1.0", 1718000000, 7000000, "2024-06-10 02:13:20:007"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, 70000000, "2023-11-14 17:13:20:070"},
  };
  for (const TimeRow& row : rows) {
    // Built inside the loop, so each row's zone is undone before the next one is set.
    ScopedTimeZone zone(row.zone);
    const std::string stamp = UTILS::FormatTime(timespec{row.seconds, row.nanoseconds});
    EXPECT_EQ(stamp, row.expected) << row.zone << " " << row.seconds << "." << row.nanoseconds;
    // 23 is 10 characters of date, a space, 8 of time, a colon and 3 digits of milliseconds; 7 ms
    // must therefore be padded to 007.
    EXPECT_EQ(stamp.size(), 23u) << row.zone << " " << row.seconds;
  }
}

TEST(FormatTimeTest, GetTimeFormatsTheSystemClock) {
  ScopedTimeZone zone("UTC0");
  FakeSystem system;
  // One nanosecond before the next second still reads 20:999; rounding would have carried it into
  // 21:000.
  system.now = timespec{1718000000, 999999999};
  EXPECT_EQ(UTILS::GetTime(system), "2024-06-10 06:13:20:999");
  system.now = timespec{1718000001, 0};
  EXPECT_EQ(UTILS::GetTime(system), "2024-06-10 06:13:21:000");
}

struct RecordRow {
  std::string ip;
  std::string time;
  std::string text;
  std::string expected;
};

TEST(MessageRecordTest, Format) {
  const std::string t = "2024-06-10 06:13:20:042";
  // The text goes in unchanged and gets one line feed at the end. A text with its own line feed
  // therefore spans two lines of the log, and an empty text leaves the arrow's two trailing
  // spaces.
  const RecordRow rows[] = {
      {"192.168.1.5", t, "hello", t + "  -->  192.168.1.5  -->  hello\n"},
      {"10.0.0.2", t, "", t + "  -->  10.0.0.2  -->  \n"},
      {"10.0.0.2", t, "two\nlines", t + "  -->  10.0.0.2  -->  two\nlines\n"},
      {"10.0.0.2", t, "<b>&amp;</b>  -->  x", t + "  -->  10.0.0.2  -->  <b>&amp;</b>  -->  x\n"},
      {"10.0.0.2", t, "你好", t + "  -->  10.0.0.2  -->  你好\n"},
      {"10.0.0.2", t, "None", t + "  -->  10.0.0.2  -->  None\n"},
  };
  for (const RecordRow& row : rows) {
    EXPECT_EQ(UTILS::MessageRecord(row.ip, row.time, row.text), row.expected) << row.text;
  }
}

TEST(SaveMessageTest, AppendsToWhatIsThere) {
  TempDir dir;
  dir.Write("message.txt", "uploaded earlier\n");
  const std::string log = dir.Sub("message.txt");
  UTILS::SaveMessage(log, "10.0.0.2", "2024-01-01 00:00:00:000", "first");
  UTILS::SaveMessage(log, "10.0.0.3", "2024-01-01 00:00:01:500", "");
  EXPECT_EQ(dir.Read("message.txt"),
            "uploaded earlier\n"
            "2024-01-01 00:00:00:000  -->  10.0.0.2  -->  first\n"
            "2024-01-01 00:00:01:500  -->  10.0.0.3  -->  \n");
}

TEST(SaveMessageTest, CreatesADeletedLogAgain) {
  TempDir dir;
  const std::string log = dir.Sub("message.txt");
  UTILS::SaveMessage(log, "10.0.0.2", "T1", "before");
  // Removes the name between two saves. Only a save that opens the path anew can pass: a
  // descriptor kept from the first call would write into the unlinked file.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  UTILS::SaveMessage(log, "10.0.0.2", "T2", "after");
  EXPECT_EQ(dir.Read("message.txt"), "T2  -->  10.0.0.2  -->  after\n");
  struct stat info;
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // umask can be read only by setting it, so it is zeroed and put back at once. With a mask of 022
  // the new log must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(SaveMessageTest, FailsWhenTheLogCannotBeOpened) {
  TempDir dir;
  ::mkdir(dir.Sub("folder").c_str(), 0755);
  // The first path lacks its parent directory, and the second names a directory, which cannot be
  // opened for writing.
  const std::string rows[] = {dir.Sub("gone/message.txt"), dir.Sub("folder")};
  for (const std::string& row : rows) {
    EXPECT_THROW(UTILS::SaveMessage(row, "10.0.0.2", "T", "text"), MessageLogError) << row;
  }
  EXPECT_NE(::access(dir.Sub("gone").c_str(), F_OK), 0);  // nothing was created
}

TEST(SaveMessageTest, ConcurrentAppendsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  TempDir dir;
  const std::string log = dir.Sub("message.txt");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; log can be a reference, since
    // the threads are joined before it goes away.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Long texts make a torn or interleaved write visible.
        const std::string text =
            std::to_string(t) + "-" + std::to_string(i) + std::string(3000, 'a' + t);
        UTILS::SaveMessage(log, "10.0.0." + std::to_string(t), "T", text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Counts how often each line occurs. Thread number, index and a fill letter from 'a' to 'h' make
  // each of the 8 * 200 = 1600 records distinct, so a lost or torn record changes the set of keys.
  std::map<std::string, int> seen;
  std::istringstream lines(dir.Read("message.txt"));
  for (std::string line; std::getline(lines, line);) ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string record = UTILS::MessageRecord(
          "10.0.0." + std::to_string(t), "T",
          std::to_string(t) + "-" + std::to_string(i) + std::string(3000, 'a' + t));
      // getline drops the line feed, so it is cut from the record too. A missing record is looked
      // up as 0 and fails the comparison.
      EXPECT_EQ(seen[record.substr(0, record.size() - 1)], 1) << t << "-" << i;
    }
  }
}

// Whether some process or thread waits for a lock on the file at `path`
// (a "->" line of /proc/locks that names its inode).
bool HasLockWaiter(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // The inode is the last of three fields joined by colons and is followed by a space. Matching
  // both ends keeps inode 12 from being found in 512 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// An append measures the log, writes, and may cut a short record back; another
// writer holding the log's lock in the meantime must hold the append off, or
// the cut could take that writer's record with it.
TEST(SaveMessageTest, AnAppendWaitsWhileAnotherWriterHoldsTheLog) {
  TempDir dir;
  const std::string log = dir.Sub("message.txt");
  dir.Write("message.txt", "");
  // flock ties a lock to one open of the file, not to the process, so this descriptor can block a
  // thread of the same program that opens the log itself. Read-only access is enough for an
  // exclusive lock.
  const int held = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> saved{false};
  std::thread writer([&log, &saved] {
    UTILS::SaveMessage(log, "10.0.0.2", "T", "waited");
    saved = true;
  });
  // Either the writer queues for the lock or it gets through without it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the writer has finished, is seen waiting, or ten seconds have passed, so a writer
  // that does neither cannot hang the test here.
  while (!saved && !HasLockWaiter(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These are EXPECT and not ASSERT checks: returning early would destroy a thread that is still
  // joinable, which ends the program.
  EXPECT_FALSE(saved) << "appended while another writer held the log";
  EXPECT_TRUE(HasLockWaiter(log));
  EXPECT_EQ(dir.Read("message.txt"), "") << "appended while another writer held the log";
  ::flock(held, LOCK_UN);
  // The join has to follow the unlock, since the writer is expected to be blocked until then.
  writer.join();
  ::close(held);
  EXPECT_EQ(dir.Read("message.txt"), "T  -->  10.0.0.2  -->  waited\n");
}

// Space is reserved only where there is a file to grow: a log that is a link
// to /dev/null, or a FIFO another program reads, takes records too.
TEST(SaveMessageTest, WritesToALogThatIsNotARegularFile) {
  TempDir dir;
  const std::string link = dir.Sub("message.txt");
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  // What goes to /dev/null cannot be read back, so only the absence of an exception is checked.
  EXPECT_NO_THROW(UTILS::SaveMessage(link, "10.0.0.2", "T", "dropped"));

  const std::string fifo = dir.Sub("fifo.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Filled by the reader thread and compared only after the join, so it needs no lock.
  std::string read;
  // The reader's open waits for the writer's, and its read for the close.
  std::thread reader([&fifo, &read] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[256];
    // read returns 0 once the last writer has closed the FIFO, which ends the loop. The count is
    // passed to append because the buffer has no terminating null.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, got);
    ::close(fd);
  });
  EXPECT_NO_THROW(UTILS::SaveMessage(fifo, "10.0.0.2", "T", "through a pipe"));
  reader.join();
  EXPECT_EQ(read, "T  -->  10.0.0.2  -->  through a pipe\n");
}

}  // namespace
