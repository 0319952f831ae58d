#include "platform/http/log.h"

#include <unistd.h>

#include <cerrno>

namespace http {
namespace {

// Writes all of `bytes`; false when the descriptor fails.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string LogText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void LogWriter::Write(std::string_view line) {
  std::string batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A stalled descriptor (a paused terminal, a pipe nobody reads) stalls
    // the callers once this much waits, instead of growing without end.
    drained_.wait(lock, [this] { return pending_.size() < kMaxPending; });
    pending_.append(line);
    pending_ += '\n';
    // Another thread is writing: it takes this line with the next batch.
    if (writing_) return;
    writing_ = true;
    batch.swap(pending_);
  }
  // Only this thread writes until it gives the role back, so the batches go
  // out whole and in order; the lock is not held during the system call.
  while (true) {
    WriteAll(fd_, batch);
    batch.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
      writing_ = false;
      return;
    }
    batch.swap(pending_);
    drained_.notify_all();
  }
}

// Never destroyed: workers may still log while the process exits.
LogWriter& ServiceLog() {
  static LogWriter* log = new LogWriter(STDERR_FILENO);
  return *log;
}

}  // namespace http
