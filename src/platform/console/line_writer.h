// A writer of whole lines on one descriptor (a terminal, a pipe, a file),
// shared by every thread that prints to it.
//
// Lines are written behind: Write copies the line and its newline into a
// queue under a mutex and returns; the writer's own thread sleeps on a
// condition variable until lines come, lets the first line wait kBatchMillis
// for others to join it, then takes everything gathered and hands it to the
// system in one call. Only a line that finds the writer asleep wakes it (a
// futex call on the caller's thread): under a stream of requests that is one
// line in a batch, not every line. Lines are whole and never interleave;
// lines written one after the other (by one thread, or ordered between
// threads) go out in that order. An idle writer makes no system call, and
// sleeps without a deadline.
//
// The queue holds at most kQueueBytes (besides the batch being written);
// while the descriptor takes nothing (a paused terminal), callers wait for
// room. A line longer than that waits for an empty queue and then goes
// alone. Write allocates nothing while its line fits the queue's capacity,
// which is kept from batch to batch. A failing descriptor drops what it
// cannot take.
//
// Nothing is lost when the process ends through console::Exit or
// console::Stop: they call FlushLineWriters first, which waits until every
// line of every writer alive is written out. The destructor writes what is
// left too.
//
// On a terminal the writer also owns the last line: a status line kept below
// the log lines. It is erased before lines are written and drawn again after
// them, in the same system call, so log lines stay whole and in order.
#ifndef PLATFORM_CONSOLE_LINE_WRITER_H_
#define PLATFORM_CONSOLE_LINE_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace console {

class LineWriter {
 public:
  static constexpr size_t kQueueBytes = 1 << 20;
  // How long the first line of a batch waits for others (unless a Flush,
  // the destructor or a half-full queue already waits for it then).
  static constexpr int kBatchMillis = 10;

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
  // descriptor). Waits as long as the descriptor takes its time.
  void Flush();

 private:
  // The writer's thread: takes what has gathered and writes it, until the
  // destructor stops it with nothing left.
  void Run();
  // Under mutex_: whether the batch should go now rather than wait for more.
  bool Urgent() const;
  // Wakes the writer's thread when it sleeps; called after the mutex is let go
  // with what was read under it.
  void WakeIf(bool asleep);
  // Writes batch_ between the status line's erasure and `status` in one
  // call; on the writer's thread, without the lock.
  void WriteOut(const std::string& status);

  const int fd_;

  std::mutex mutex_;
  std::condition_variable wake_;  // the writer's thread waits for work
  std::condition_variable room_;  // callers wait for room in the queue
  std::condition_variable done_;  // Flush waits for lines to be written
  std::string queue_;             // lines waiting, each with its newline
  uint64_t taken_ = 0;            // lines ever put in the queue
  uint64_t written_ = 0;          // of those, lines handed to the system
  std::string status_;            // the status line to show
  uint64_t statusSet_ = 0;        // changes of status_
  uint64_t statusDrawn_ = 0;      // of those, the last one drawn
  int flushing_ = 0;              // Flush calls waiting
  bool asleep_ = false;           // the writer waits for work, without a deadline
  bool stopping_ = false;

  // The writer's thread only.
  std::string batch_;  // the lines being written (the queue's other buffer)
  std::string shown_;  // the status line on the screen now
  std::string out_;    // a write with the status line: erase, lines, status

  std::thread thread_;
};

// Writes out the lines of every LineWriter alive (Flush on each).
void FlushLineWriters();

}  // namespace console

#endif  // PLATFORM_CONSOLE_LINE_WRITER_H_
