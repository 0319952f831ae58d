// The memory budget of request data: the bytes that requests may hold in
// memory at once, across every connection of a service (head buffers grown
// past their first size, body buffers, the text a form keeps, a spooled
// file's buffer). What is held is taken from the budget before it is
// allocated and given back once freed; a request whose next piece does not
// fit is refused (the connection answers 503), and requests already holding
// theirs go on.
//
// Refusals come in episodes: the first refusal after the budget had room
// again begins one (NewEpisode is true once for it, so that the service
// writes one line), and an episode ends once what is held has fallen a tenth
// below the budget.
//
// Thread-safe: Take, Give and NewEpisode may be called from every connection
// thread at once (lock-free atomics). A MemoryLease is one holder's share, used
// by one thread. The budget must outlive its leases.
#ifndef PLATFORM_RESOURCES_MEMORY_BUDGET_H_
#define PLATFORM_RESOURCES_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace resources {

class MemoryBudget {
 public:
  // The share of memory given to request data, and its bounds.
  static constexpr uint64_t kFraction = 64;
  static constexpr uint64_t kFloorBytes = 16ull << 20;
  static constexpr uint64_t kCeilingBytes = 256ull << 20;

  // The budget for a process that may use `memoryBytes` (the least of
  // physical memory and its cgroup's limit; 0 when unknown): 1/kFraction
  // of it, within kFloorBytes and kCeilingBytes (the floor when unknown).
  static uint64_t BytesFor(uint64_t memoryBytes);

  explicit MemoryBudget(uint64_t bytes) : bytes_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit under the budget with what is held: true.
  // False when they do not; then nothing is taken.
  bool Take(uint64_t bytes);
  // Gives back `bytes` taken before.
  void Give(uint64_t bytes);
  // After a refused Take: true when this refusal begins an episode (once
  // per episode), false while one goes on.
  bool NewEpisode();

  uint64_t bytes() const { return bytes_; }
  // What is held now.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t bytes_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> refusing_{false};  // an episode goes on
};

// One holder's share of a budget: how much it holds now, given back in full
// when the lease ends. A lease without a budget grants everything and takes
// nothing from any budget. Move-only; one thread at a time.
class MemoryLease {
 public:
  explicit MemoryLease(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ~MemoryLease() { Hold(0); }
  MemoryLease(MemoryLease&& other) noexcept;
  MemoryLease& operator=(MemoryLease&& other) noexcept;
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  // Holds `bytes` from now on: takes what more is needed from the budget, or
  // gives back what is no longer held. False when the budget cannot give
  // more; then the lease holds what it held.
  bool Hold(uint64_t bytes);
  uint64_t held() const { return held_; }
  MemoryBudget* budget() const { return budget_; }

 private:
  MemoryBudget* budget_;
  uint64_t held_ = 0;
};

}  // namespace resources

#endif  // PLATFORM_RESOURCES_MEMORY_BUDGET_H_
