// The transfers in progress: request bodies being received and files being
// sent, for the live status line on the operator's terminal.
//
// A connection thread registers a transfer when it starts (one lock) and
// counts its bytes as they move (one relaxed atomic addition: no lock on the
// data path). The transfer leaves the registry when its handle is destroyed:
// done, cut off or refused alike. A reader takes a snapshot at any time.
// Thread-safe; the registry outlives every handle it gave out.
#ifndef PLATFORM_PROGRESS_TRANSFERS_H_
#define PLATFORM_PROGRESS_TRANSFERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace progress {

enum class Direction { kReceive, kSend };

// One transfer as a snapshot shows it.
struct TransferView {
  uint64_t id = 0;  // unique for the life of the registry
  Direction direction = Direction::kSend;
  std::string name;    // as registered (or renamed): raw bytes, not yet made printable
  uint64_t total = 0;  // bytes expected; 0 when unknown
  uint64_t done = 0;   // bytes moved so far
  std::chrono::steady_clock::time_point started;
};

class TransferRegistry {
  struct Entry;

 public:
  // A registered transfer; an empty handle counts nothing. Move-only.
  class Transfer {
   public:
    Transfer() = default;
    ~Transfer();
    Transfer(Transfer&& other) noexcept;
    Transfer& operator=(Transfer&& other) noexcept;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Counts `bytes` more moved. Lock-free.
    void Add(uint64_t bytes);
    // Names the transfer anew (an upload's file name, once its part says).
    void Rename(const std::string& name);
    // Bytes counted so far.
    uint64_t done() const;

   private:
    friend class TransferRegistry;
    Transfer(TransferRegistry* registry, Entry* entry) : registry_(registry), entry_(entry) {}
    void Leave();

    TransferRegistry* registry_ = nullptr;
    Entry* entry_ = nullptr;
  };

  // Registers a transfer started now; it is listed until the handle goes.
  Transfer Begin(Direction direction, const std::string& name, uint64_t total);
  // The transfers in progress, oldest first.
  std::vector<TransferView> Snapshot() const;

 private:
  struct Entry {
    TransferView view;  // done is kept in `done` below
    std::atomic<uint64_t> done{0};
  };

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace progress

#endif  // PLATFORM_PROGRESS_TRANSFERS_H_
