// The HTTP service's log: one writer for every line the service prints
// (request lines, socket accounts, handler failures), and one rule for the
// outside text that goes into those lines.
//
// Lines are whole and never interleave, whoever writes them and however long
// they are. A caller never waits for another caller's line: when a line is
// being written, the next ones are queued and the thread already writing
// writes them too, in one system call where it can. Every line has been
// handed to the system when the last concurrent Write call returns. While the
// descriptor takes nothing (a paused terminal), up to 1 MiB waits; then the
// callers wait too.
#ifndef PLATFORM_HTTP_LOG_H_
#define PLATFORM_HTTP_LOG_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

// Outside text (a request line, a path, an exception's message) as it may
// appear in a log line: printable ASCII stays, every other byte and the
// backslash become "\xHH", so no text can end a line, forge another one, or
// move the cursor or change colours on the operator's terminal.
std::string LogText(std::string_view text);

class LogWriter {
 public:
  // Writes to `fd`, which the writer does not own.
  explicit LogWriter(int fd) : fd_(fd) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes `line` and a newline. A line holding a newline is the caller's
  // fault: pass outside text through LogText. A failing descriptor drops the
  // line.
  void Write(std::string_view line);

 private:
  static constexpr size_t kMaxPending = 1 << 20;

  const int fd_;
  std::mutex mutex_;                 // guards pending_ and writing_
  std::condition_variable drained_;  // pending_ was taken by the writing thread
  std::string pending_;              // whole lines waiting for the writing thread
  bool writing_ = false;
};

// The service's log on standard error.
LogWriter& ServiceLog();

}  // namespace http

#endif  // PLATFORM_HTTP_LOG_H_
