// A writer of whole lines on one descriptor (a terminal, a pipe, a file),
// shared by every thread that prints to it.
//
// Lines are whole and never interleave, whoever writes them and however long
// they are. A caller never waits for another caller's line: when a line is
// being written, the next ones are queued and the thread already writing
// writes them too, in one system call where it can. Every line has been
// handed to the system when the last concurrent Write call returns. While the
// descriptor takes nothing (a paused terminal), up to 1 MiB waits; then the
// callers wait too.
//
// On a terminal the writer also owns the last line: a status line kept below
// the log lines. It is erased before lines are written and drawn again after
// them, in the same system call, so log lines stay whole and in order.
#ifndef PLATFORM_CONSOLE_LINE_WRITER_H_
#define PLATFORM_CONSOLE_LINE_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace console {

class LineWriter {
 public:
  // Writes to `fd`, which the writer does not own.
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` and a newline. A line holding a newline is the caller's
  // fault: outside text must be made printable first. A failing descriptor drops the
  // line.
  void Write(std::string_view line);

  // Shows `status` (one line without a newline, fitting the terminal) below
  // the log lines, in place of the one shown; "" erases it. For a terminal
  // only: on anything else no status is ever set, and the output is the log
  // lines alone.
  void SetStatus(std::string status);

 private:
  // What goes out next: the shown status erased, the pending lines, the
  // status drawn again; empty when nothing changed. Called under mutex_.
  std::string TakeBatch();
  // Writes batches until nothing is left, then gives up the writing role.
  void Drain(std::unique_lock<std::mutex>& lock, std::string batch);

  static constexpr size_t kMaxPending = 1 << 20;

  const int fd_;
  std::mutex mutex_;                 // guards pending_ and writing_
  std::condition_variable drained_;  // pending_ was taken by the writing thread
  std::string pending_;              // whole lines waiting for the writing thread
  bool writing_ = false;
  std::string status_;  // the status line to show
  std::string shown_;   // the status line on the screen now
};

}  // namespace console

#endif  // PLATFORM_CONSOLE_LINE_WRITER_H_
