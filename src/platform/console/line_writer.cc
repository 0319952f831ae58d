#include "platform/console/line_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/files/file_system.h"

namespace console {
namespace {

// What each of the queue's two buffers keeps reserved: a steady stream of
// request lines fits without the callers allocating.
constexpr size_t kReservedBytes = 64 * 1024;

// Back to the start of the status line and clear it to its end.
constexpr std::string_view kEraseStatus = "\r\x1b[K";

// Empties `buffer`; one that a long line made larger than the queue's bound
// is given back and reserved anew.
void Clear(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() <= LineWriter::kQueueBytes) return;
  std::string().swap(buffer);  // (an assignment would keep the capacity)
  buffer.reserve(kReservedBytes);
}

// Every writer alive, for FlushLineWriters. Never destroyed: a thread may
// end the process while others still write.
struct Registry {
  std::mutex mutex;
  std::vector<LineWriter*> writers;
};
Registry& Writers() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  queue_.reserve(kReservedBytes);
  batch_.reserve(kReservedBytes);
  thread_ = std::thread([this] { Run(); });
  // Named for the thread lists of top and /proc.
  pthread_setname_np(thread_.native_handle(), "line writer");
  std::lock_guard<std::mutex> lock(Writers().mutex);
  Writers().writers.push_back(this);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(Writers().mutex);
    auto& writers = Writers().writers;
    writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();  // after it has written everything
}

// A line wakes the writer only when it sleeps: while it gathers a batch or
// writes one, it takes the line with the others when it is done.
void LineWriter::Write(std::string_view line) {
  const size_t bytes = line.size() + 1;
  bool asleep = false;
  bool urgent = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A line longer than the bound goes alone, into an empty queue.
    room_.wait(lock, [&] { return queue_.empty() || queue_.size() + bytes <= kQueueBytes; });
    queue_.append(line);
    queue_ += '\n';
    ++taken_;
    asleep = asleep_;
    urgent = Urgent();
  }
  WakeIf(asleep || urgent);
}

void LineWriter::SetStatus(std::string status) {
  bool asleep = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == status_) return;
    status_ = std::move(status);
    ++statusSet_;
    asleep = asleep_;
  }
  WakeIf(asleep);
}

void LineWriter::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t lines = taken_;
  const uint64_t status = statusSet_;
  if (written_ >= lines && statusDrawn_ >= status) return;
  // The batch goes now: the writer gathers no longer while a Flush waits.
  ++flushing_;
  wake_.notify_one();
  done_.wait(lock, [&] { return written_ >= lines && statusDrawn_ >= status; });
  --flushing_;
}

void LineWriter::WakeIf(bool asleep) {
  if (asleep) wake_.notify_one();
}

bool LineWriter::Urgent() const {
  return stopping_ || flushing_ > 0 || queue_.size() >= kQueueBytes / 2;
}

void LineWriter::Run() {
  std::string status;  // the status line this write ends with
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asleep_ = true;
    wake_.wait(lock, [this] { return !queue_.empty() || statusSet_ != statusDrawn_ || stopping_; });
    asleep_ = false;
    if (queue_.empty() && statusSet_ == statusDrawn_) return;  // stopping, and nothing is left
    // Lines that come within the batch's time go with the first, in one
    // write; a status change alone goes at once, and so does a batch a
    // Flush, the destructor or a half-full queue waits for. A plain sleep,
    // not a wait with a deadline: its length is the same whatever the
    // clocks say.
    if (!queue_.empty() && !Urgent()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kBatchMillis));
      lock.lock();
    }
    // Everything gathered, in the order it came; the callers go on filling
    // the other buffer meanwhile.
    batch_.swap(queue_);
    const uint64_t lines = taken_;
    const uint64_t statusChange = statusSet_;
    status = status_;
    lock.unlock();
    room_.notify_all();

    WriteOut(status);
    Clear(batch_);

    lock.lock();
    written_ = lines;
    statusDrawn_ = statusChange;
    done_.notify_all();
  }
}

void LineWriter::WriteOut(const std::string& status) {
  if (shown_.empty() && status.empty()) {
    files::WriteAll(fd_, batch_);
    return;
  }
  if (batch_.empty() && status == shown_) return;
  if (!shown_.empty()) out_ += kEraseStatus;
  out_ += batch_;
  out_ += status;
  shown_ = status;
  files::WriteAll(fd_, out_);
  Clear(out_);
}

void FlushLineWriters() {
  std::lock_guard<std::mutex> lock(Writers().mutex);
  for (LineWriter* writer : Writers().writers) writer->Flush();
}

}  // namespace console
