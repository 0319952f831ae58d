// Small files kept open for reuse.
//
// A download opens the file, reads its metadata from the descriptor, reads it
// and closes it again. For a small file asked for again and again (a page's
// assets, a file passed to several phones) that is most of the work of an
// answer. The cache keeps the descriptors of the last small files opened, one
// per slot, and hands one back only while the file found at the path is the
// very file kept and unchanged: same device and inode, mode, owner, size,
// modification and change time (a write, chmod, chown or rename changes the
// change time). Reading through the kept descriptor then gives exactly what
// opening the path again would, and the metadata kept still describes it.
//
// A slot may also keep the file's bytes, so that an answer needs no read:
// only bytes read once the file had settled (its last change at least the
// settling time before the read). Any later change then gives the file a
// change time other than the one kept (file systems stamp changes with a
// clock that moves at least every few milliseconds, or every 2 s on FAT),
// so the bytes kept are exactly what a read of the path would give while
// its state is the one kept.
//
// Safe to use from many workers at once. A kept descriptor (and the bytes)
// may outlive the file's name (deleted, replaced) until its slot is taken by
// another file.
//
// Find takes no lock, allocates nothing and never waits: each slot holds an
// immutable entry behind an atomic pointer, and a count of the readers inside
// the slot. A reader counts itself in, loads the pointer, copies what it needs
// (shared pointers: atomic increments) and counts itself out. Keep builds a
// new entry, swaps it in and waits (yielding) until it sees the slot with no
// reader before freeing the old one, so a reader never touches a freed entry.
// A reader stays inside for a few instructions only, so the wait is short.
// The destructor frees the entries: no call may be running then.
#ifndef PLATFORM_DOWNLOAD_OPEN_FILES_H_
#define PLATFORM_DOWNLOAD_OPEN_FILES_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/files/fd.h"

namespace download {

// What a slot keeps of one file: its descriptor, and its whole bytes when
// they are kept in memory (else null).
struct KeptFile {
  std::shared_ptr<files::Fd> fd;
  std::shared_ptr<const std::string> bytes;
};

// How long after its last change a file's bytes may be kept in memory.
constexpr std::chrono::milliseconds kSettleTime{2000};

class OpenFileCache {
 public:
  explicit OpenFileCache(size_t slots, std::chrono::nanoseconds settle = kSettleTime);
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  ~OpenFileCache();

  // What is kept for `path` when `now` (a stat of the path, just made)
  // shows the same, unchanged file; otherwise nothing (a null fd).
  KeptFile Find(const std::string& path, const struct stat& now) const;
  // Keeps `fd`, open on `path`, whose fstat gave `opened`, and the file's
  // `bytes` when given (read through `fd` while the file was in that state,
  // after Settled said so), in place of whatever its slot held. Returns once
  // no reader can still see what the slot held (its descriptor is closed
  // then unless a caller of Find still holds it).
  void Keep(const std::string& path, const struct stat& opened, std::shared_ptr<files::Fd> fd,
            std::shared_ptr<const std::string> bytes = nullptr);
  // Whether the bytes of a file in state `st`, read after `readAt`
  // (CLOCK_REALTIME), may be kept.
  bool Settled(const struct stat& st, const timespec& readAt) const;

  size_t slots() const { return count_; }

 private:
  // One file as kept; never changed once a slot points to it.
  struct Entry {
    std::string path;
    struct stat st;
    KeptFile kept;
  };
  // A cache line of its own, so that readers of one slot do not slow down
  // those of its neighbours.
  struct alignas(64) Slot {
    std::atomic<const Entry*> entry{nullptr};  // owned; null while empty
    mutable std::atomic<unsigned> readers{0};  // Find calls inside the slot
  };
  Slot& SlotFor(const std::string& path) const;

  const size_t count_;
  const std::chrono::nanoseconds settle_;
  std::unique_ptr<Slot[]> slots_;
};

// True when `a` and `b` describe the same file in the same state.
bool SameFileState(const struct stat& a, const struct stat& b);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_OPEN_FILES_H_
