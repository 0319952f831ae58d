#include "platform/console/line_writer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files/file_system.h"

namespace console {
namespace {

using Clock = std::chrono::steady_clock;

// A record in the ring: the line's length with its newline (4 bytes), its
// state (4 bytes: 0 while it is being copied in, 1 once it is whole), then
// the line and its newline, padded to 8 bytes. Records start 8-aligned, so
// a header never wraps around the ring's end; a line may.
constexpr uint64_t kHeaderBytes = 8;

uint64_t RecordBytes(size_t lineBytes) { return (kHeaderBytes + lineBytes + 1 + 7) & ~7ULL; }

// The most one write takes from the ring.
constexpr size_t kBatchBytes = 256 * 1024;

uint32_t* StateAt(char* ring, size_t start) { return reinterpret_cast<uint32_t*>(ring + start + 4); }

// Calls `part(offset, count)` for the one or two pieces that `count` bytes at
// `offset` take in the ring.
template <typename Part>
void ForEachPiece(size_t offset, size_t count, Part part) {
  const size_t first = std::min(count, LineWriter::kRingBytes - offset);
  part(offset, first, 0);
  if (first < count) part(0, count - first, first);
}

void Futex(std::atomic<int>& word, int op, int value) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, nullptr, nullptr, 0);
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

LineWriter::LineWriter(int fd)
    // calloc: the ring's pages stay untouched (and take no memory) until
    // lines reach them; a zero state marks a record not yet whole.
    : fd_(fd), ring_(static_cast<char*>(std::calloc(kRingBytes, 1)), std::free) {
  if (ring_ == nullptr) throw std::bad_alloc();
  lines_.reserve(kBatchBytes);
  out_.reserve(kBatchBytes);
  {
    std::lock_guard<std::mutex> lock(Writers().mutex);
    Writers().writers.push_back(this);
  }
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(Writers().mutex);
    auto& writers = Writers().writers;
    writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
  }
  stopping_.store(true);
  Wake();
  thread_.join();
  Flush();
}

void LineWriter::Write(std::string_view line) {
  const uint64_t bytes = RecordBytes(line.size());
  if (bytes > kRingBytes / 2) {
    WriteLong(line);
    return;
  }
  uint64_t at = reserved_.load(std::memory_order_relaxed);
  for (;;) {
    if (at + bytes - released_.load(std::memory_order_acquire) > kRingBytes) {
      WaitForRoom(bytes);
      at = reserved_.load(std::memory_order_relaxed);
      continue;
    }
    if (reserved_.compare_exchange_weak(at, at + bytes)) break;
  }
  Put(at, line);
  // The writer's thread went to sleep with nothing to write: this line wakes it.
  if (sleeping_.load() == 1) Wake();
}

void LineWriter::Put(uint64_t at, std::string_view line) {
  char* ring = ring_.get();
  const size_t start = at % kRingBytes;
  const uint32_t length = static_cast<uint32_t>(line.size() + 1);
  std::memcpy(ring + start, &length, sizeof length);
  ForEachPiece((start + kHeaderBytes) % kRingBytes, line.size(),
               [&](size_t offset, size_t count, size_t from) {
                 std::memcpy(ring + offset, line.data() + from, count);
               });
  ring[(start + kHeaderBytes + line.size()) % kRingBytes] = '\n';
  __atomic_store_n(StateAt(ring, start), 1U, __ATOMIC_SEQ_CST);
}

void LineWriter::WaitForRoom(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(roomMutex_);
  room_.wait(lock, [&] { return reserved_.load() + bytes - released_.load() <= kRingBytes; });
}

void LineWriter::WriteLong(std::string_view line) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  WriteUntil(reserved_.load());
  std::lock_guard<std::mutex> statusLock(statusMutex_);
  out_.clear();
  if (!shown_.empty()) out_ = "\r\x1b[K";
  out_ += line;
  out_ += '\n';
  out_ += status_;
  shown_ = status_;
  files::WriteAll(fd_, out_);
}

void LineWriter::SetStatus(std::string status) {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_ = std::move(status);
  }
  Wake();
}

void LineWriter::Flush() {
  const uint64_t target = reserved_.load();
  std::lock_guard<std::mutex> lock(writeMutex_);
  WriteUntil(target);
}

void LineWriter::TakeRecords() {
  char* ring = ring_.get();
  uint64_t at = released_.load(std::memory_order_relaxed);
  const uint64_t end = reserved_.load(std::memory_order_acquire);
  while (at != end && lines_.size() < kBatchBytes) {
    const size_t start = at % kRingBytes;
    if (__atomic_load_n(StateAt(ring, start), __ATOMIC_ACQUIRE) == 0) break;  // still coming
    uint32_t length;
    std::memcpy(&length, ring + start, sizeof length);
    ForEachPiece((start + kHeaderBytes) % kRingBytes, length,
                 [&](size_t offset, size_t count, size_t) { lines_.append(ring + offset, count); });
    // Zeroed for the records that will start anywhere in it later.
    const uint64_t bytes = RecordBytes(length - 1);
    ForEachPiece(start, bytes,
                 [&](size_t offset, size_t count, size_t) { std::memset(ring + offset, 0, count); });
    at += bytes;
  }
  released_.store(at, std::memory_order_release);
  { std::lock_guard<std::mutex> lock(roomMutex_); }
  room_.notify_all();
}

bool LineWriter::WriteOut() {
  lines_.clear();
  TakeRecords();
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (lines_.empty() && status_ == shown_) return false;
    out_.clear();
    // Back to the start of the status line and clear it to its end.
    if (!shown_.empty()) out_ = "\r\x1b[K";
    out_ += lines_;
    out_ += status_;
    shown_ = status_;
  }
  files::WriteAll(fd_, out_);
  return true;
}

void LineWriter::WriteUntil(uint64_t target) {
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    const uint64_t before = released_.load();
    WriteOut();
    const uint64_t after = released_.load();
    if (after >= target) return;
    if (after == before) {  // a record reserved and not yet whole
      if (Clock::now() > giveUp) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

bool LineWriter::Pending() const { return reserved_.load() != released_.load(); }

void LineWriter::Wake() {
  if (sleeping_.exchange(0) == 1) Futex(sleeping_, FUTEX_WAKE_PRIVATE, 1);
}

void LineWriter::Run() {
  Clock::time_point lastLine = Clock::now();
  while (!stopping_.load()) {
    bool wrote;
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      wrote = WriteOut();
    }
    const Clock::time_point now = Clock::now();
    if (wrote) lastLine = now;
    // While lines come, they are gathered for kBatchMillis between writes.
    if (Pending() || now - lastLine < std::chrono::milliseconds(kAwakeMillis)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kBatchMillis));
      continue;
    }
    // Asleep until a line or a status comes (or the end): Write, SetStatus
    // and the destructor look at sleeping_ after their change, this thread
    // at their changes after setting it, so one of the two sees the other.
    sleeping_.store(1);
    if (Pending() || stopping_.load()) {
      sleeping_.store(0);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      if (status_ != shown_) {
        sleeping_.store(0);
        continue;
      }
    }
    Futex(sleeping_, FUTEX_WAIT_PRIVATE, 1);
    lastLine = Clock::now();
  }
}

void FlushLineWriters() {
  std::lock_guard<std::mutex> lock(Writers().mutex);
  for (LineWriter* writer : Writers().writers) writer->Flush();
}

}  // namespace console
