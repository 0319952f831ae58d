/*
 * Keeps a mutex-guarded list of running transfers and hands out move-only handles that point
 * straight at their list entries. Begin appends an entry, the handle adds bytes to its atomic
 * counter without the lock, and Leave erases the entry when the handle is destroyed or assigned
 * over. Snapshot copies the list under the lock that Begin, Rename and Leave also take.
 */
#include "platform/progress/transfers.h"

#include <utility>

namespace progress {

TransferRegistry::Transfer::~Transfer() { Leave(); }

TransferRegistry::Transfer::Transfer(Transfer&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

TransferRegistry::Transfer& TransferRegistry::Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    // The old entry has to be erased first: once the pointers are overwritten, nothing leads to it
    // and it would stay listed.
    Leave();
    registry_ = std::exchange(other.registry_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void TransferRegistry::Transfer::Add(uint64_t bytes) {
  if (entry_ != nullptr) entry_->done.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferRegistry::Transfer::Rename(const std::string& name) {
  if (entry_ == nullptr) return;
  std::lock_guard<std::mutex> lock(registry_->mutex_);
  entry_->view.name = name;
}

uint64_t TransferRegistry::Transfer::done() const {
  return entry_ == nullptr ? 0 : entry_->done.load(std::memory_order_relaxed);
}

void TransferRegistry::Transfer::Leave() {
  if (entry_ == nullptr) return;
  std::lock_guard<std::mutex> lock(registry_->mutex_);
  for (auto it = registry_->entries_.begin(); it != registry_->entries_.end(); ++it) {
    // The handle keeps an address, not an iterator. std::list never moves its elements, so the
    // address holds while other entries come and go.
    if (&*it == entry_) {
      registry_->entries_.erase(it);
      break;
    }
  }
  entry_ = nullptr;
  registry_ = nullptr;
}

TransferRegistry::Transfer TransferRegistry::Begin(Direction direction, const std::string& name,
                                                   uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_.emplace_back();
  entry.view.id = nextId_++;
  entry.view.direction = direction;
  entry.view.name = name;
  entry.view.total = total;
  entry.view.started = std::chrono::steady_clock::now();
  return Transfer(this, &entry);
}

std::vector<TransferView> TransferRegistry::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TransferView> views;
  views.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    views.push_back(entry.view);
    // The copied view's own done is still 0, because Add counts in the entry's atomic.
    views.back().done = entry.done.load(std::memory_order_relaxed);
  }
  return views;
}

}  // namespace progress
