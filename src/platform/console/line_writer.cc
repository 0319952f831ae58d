#include "platform/console/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files/file_system.h"

namespace console {
void LineWriter::Write(std::string_view line) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A stalled descriptor (a paused terminal, a pipe nobody reads) stalls
  // the callers once this much waits, instead of growing without end.
  drained_.wait(lock, [this] { return pending_.size() < kMaxPending; });
  pending_.append(line);
  pending_ += '\n';
  // Another thread is writing: it takes this line with the next batch.
  if (writing_) return;
  writing_ = true;
  Drain(lock, TakeBatch());
}

void LineWriter::SetStatus(std::string status) {
  std::unique_lock<std::mutex> lock(mutex_);
  status_ = std::move(status);
  if (writing_) return;  // the writing thread draws it with its next batch
  std::string batch = TakeBatch();
  if (batch.empty()) return;
  writing_ = true;
  Drain(lock, std::move(batch));
}

std::string LineWriter::TakeBatch() {
  if (pending_.empty() && status_ == shown_) return "";
  std::string batch;
  // Back to the start of the status line and clear it to its end.
  if (!shown_.empty()) batch = "\r\x1b[K";
  if (batch.empty()) {
    batch.swap(pending_);
  } else {
    batch += pending_;
    pending_.clear();
  }
  batch += status_;
  shown_ = status_;
  return batch;
}

void LineWriter::Drain(std::unique_lock<std::mutex>& lock, std::string batch) {
  // Only this thread writes until it gives the role back, so the batches go
  // out whole and in order; the lock is not held during the system call.
  while (!batch.empty()) {
    drained_.notify_all();
    lock.unlock();
    files::WriteAll(fd_, batch);
    lock.lock();
    batch = TakeBatch();
  }
  writing_ = false;
}

}  // namespace console
