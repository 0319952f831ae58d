/*
 * Counts bytes against a fixed budget in one atomic and lets each lease settle its share by
 * difference. Hold turns a new total into a Take or Give of the change, and a lease's destructor
 * and move assignment release through it too.
 */
#include "platform/resources/memory_budget.h"

#include <algorithm>
#include <utility>

namespace resources {

uint64_t MemoryBudget::BytesFor(uint64_t memoryBytes) {
  return std::clamp(memoryBytes / kFraction, kFloorBytes, kCeilingBytes);
}

bool MemoryBudget::Take(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction, since used + bytes could wrap around. A failed exchange reloads
    // used, so the check runs again on the fresh value.
    if (used > bytes_ || bytes > bytes_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(uint64_t bytes) {
  // fetch_sub returns the value before the subtraction. With a budget of 100, an episode ends once
  // left is 90 or less.
  const uint64_t left = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  // The episode ends a tenth below the budget, so that requests coming and
  // going at the edge are one episode.
  if (left + bytes_ / 10 <= bytes_ && refusing_.load(std::memory_order_relaxed)) {
    refusing_.store(false, std::memory_order_relaxed);
  }
}

bool MemoryBudget::NewEpisode() { return !refusing_.exchange(true, std::memory_order_relaxed); }

MemoryLease::MemoryLease(MemoryLease&& other) noexcept
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
  if (this != &other) {
    // Must run while budget_ is still the old one, which is owed these bytes.
    Hold(0);
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool MemoryLease::Hold(uint64_t bytes) {
  if (budget_ == nullptr) {
    held_ = bytes;
    return true;
  }
  if (bytes > held_) {
    if (!budget_->Take(bytes - held_)) return false;
  } else if (bytes < held_) {
    budget_->Give(held_ - bytes);
  }
  held_ = bytes;
  return true;
}

}  // namespace resources
