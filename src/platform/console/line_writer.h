// A writer of whole lines on one descriptor (a terminal, a pipe, a file),
// shared by every thread that prints to it.
//
// Lines are written behind, in batches: Write copies the line into a ring
// of kRingBytes and returns; the writer's own thread hands what has
// gathered to the system in one call, within kBatchMillis of the line (a
// thread asleep after kAwakeMillis without lines is woken by the next one).
// Write takes no lock and allocates nothing while the ring has room; a line
// longer than half the ring is written by its caller, after the lines
// before it. Lines are whole and never interleave; lines written one after
// the other (by one thread, or ordered between threads) go out in that
// order. While the descriptor takes nothing (a paused terminal), up to the
// ring's 1 MiB waits; then the callers wait too. A failing descriptor drops
// what it cannot take.
//
// Nothing is lost when the process ends through console::Exit or
// console::Stop: they call FlushLineWriters first, which writes out every
// line of every writer alive. The destructor writes what is left too.
//
// On a terminal the writer also owns the last line: a status line kept below
// the log lines. It is erased before lines are written and drawn again after
// them, in the same system call, so log lines stay whole and in order.
#ifndef PLATFORM_CONSOLE_LINE_WRITER_H_
#define PLATFORM_CONSOLE_LINE_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace console {

class LineWriter {
 public:
  static constexpr size_t kRingBytes = 1 << 20;
  static constexpr int kBatchMillis = 2;
  static constexpr int kAwakeMillis = 200;

  // Writes to `fd`, which the writer does not own.
  explicit LineWriter(int fd);
  // Writes what is left, then stops the writer's thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` and a newline. A line holding a newline is the caller's
  // fault: outside text must be made printable first.
  void Write(std::string_view line);

  // Shows `status` (one line without a newline, fitting the terminal) below
  // the log lines, in place of the one shown; "" erases it. For a terminal
  // only: on anything else no status is ever set, and the output is the log
  // lines alone.
  void SetStatus(std::string status);

  // Returns once every line whose Write returned before this call, and the
  // status set, have been handed to the system (or dropped by a failing
  // descriptor).
  void Flush();

 private:
  // Copies a record's header and bytes into the ring at `at` (reserved).
  void Put(uint64_t at, std::string_view line);
  // Waits until the ring has room for `bytes` more.
  void WaitForRoom(uint64_t bytes);
  // Writes a line too long for the ring after every line reserved before it.
  void WriteLong(std::string_view line);
  // Takes the committed lines (and the status change) and writes them in one
  // call. False when there was nothing to write. Called under writeMutex_.
  bool WriteOut();
  // Takes the committed records from the ring into lines_; under writeMutex_.
  void TakeRecords();
  // Writes out under writeMutex_ until everything reserved before `target`
  // is written; gives up after a second of a record never committed.
  void WriteUntil(uint64_t target);
  // True when lines are reserved and not yet taken.
  bool Pending() const;
  void Wake();
  void Run();

  const int fd_;
  std::unique_ptr<char, void (*)(void*)> ring_;
  std::atomic<uint64_t> reserved_{0};  // end of the last record reserved
  std::atomic<uint64_t> released_{0};  // end of the last record taken
  std::atomic<int> sleeping_{0};       // the thread waits for a line (a futex word)
  std::atomic<bool> stopping_{false};

  std::mutex roomMutex_;  // callers waiting for room in the ring
  std::condition_variable room_;

  std::mutex writeMutex_;  // one writer of the descriptor at a time
  std::string lines_;      // what the next write takes from the ring
  std::string out_;        // the next write: erase, lines, status
  std::string shown_;      // the status line on the screen now

  std::mutex statusMutex_;
  std::string status_;  // the status line to show

  std::thread thread_;
};

// Writes out the lines of every LineWriter alive (Flush on each).
void FlushLineWriters();

}  // namespace console

#endif  // PLATFORM_CONSOLE_LINE_WRITER_H_
