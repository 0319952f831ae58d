// The bytes of small files that have settled, kept in memory.
//
// A download stats the path, opens the file, reads its metadata from the
// descriptor, reads it and closes it again. For a small file asked for again
// and again (a page's assets, a file passed to several phones) the open, the
// read and the close are most of that work. The cache keeps the whole bytes
// of the small files last read, and hands them back only while the stat of
// the path shows the very file they were read from, unchanged: same device
// and inode, mode, owner, size, modification and change time (a write,
// chmod, chown or rename changes the change time).
//
// Only bytes read once the file had settled are kept (its last change at
// least the settling time before the read). Any later change gives the file a
// change time other than the one kept (file systems stamp changes with a
// clock that moves at least every few milliseconds, or every 2 s on FAT), so
// the bytes kept are exactly what a read of the path would give while its
// state is the one kept.
//
// No descriptor is kept: nothing of a folder's disk stays open between
// requests, so a disk can be unmounted while the server runs and a deleted
// file's space comes back. The bytes of a deleted file stay in memory until
// their entry is taken by another file, but are never served again (no path
// stats as them).
//
// Safe to use from many workers at once: the entries are in buckets, each
// under a mutex of its own, held only to compare a path and copy a shared
// pointer. A bucket holds kWays files, the least recently used one giving way,
// so a few hot files that hash to one bucket do not evict each other. Find
// allocates nothing. Memory: at most buckets × kWays × kSmallFileBytes.
#ifndef PLATFORM_DOWNLOAD_SMALL_FILES_H_
#define PLATFORM_DOWNLOAD_SMALL_FILES_H_

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace download {

// How long after its last change a file's bytes may be kept in memory.
constexpr std::chrono::milliseconds kSettleTime{2000};

class SmallFileCache {
 public:
  static constexpr size_t kWays = 4;

  explicit SmallFileCache(size_t buckets, std::chrono::nanoseconds settle = kSettleTime);
  SmallFileCache(const SmallFileCache&) = delete;
  SmallFileCache& operator=(const SmallFileCache&) = delete;

  // The bytes kept for `path` when `now` (a stat of the path, just made)
  // shows the same, unchanged file; otherwise null.
  std::shared_ptr<const std::string> Find(std::string_view path, const struct stat& now) const;
  // Keeps `bytes`, the whole of the file at `path` read while the file was
  // in the state `read` (after Settled said so), in place of what was kept
  // for that path, or of the bucket's least recently used file.
  void Keep(std::string_view path, const struct stat& read,
            std::shared_ptr<const std::string> bytes);
  // Whether the bytes of a file in state `st`, read after `readAt`
  // (CLOCK_REALTIME), may be kept.
  bool Settled(const struct stat& st, const timespec& readAt) const;

  size_t buckets() const { return count_; }

 private:
  struct Entry {
    std::string path;  // empty while unused
    struct stat st {};
    std::shared_ptr<const std::string> bytes;
    uint64_t lastUse = 0;  // the bucket's clock at its last hit or keep
  };
  // A cache line of its own, so that the lock of one bucket does not slow
  // down its neighbours.
  struct alignas(64) Bucket {
    mutable std::mutex mutex;
    mutable uint64_t clock = 0;
    mutable std::array<Entry, kWays> entries;
  };
  Bucket& BucketFor(std::string_view path) const;

  const size_t count_;
  const std::chrono::nanoseconds settle_;
  std::unique_ptr<Bucket[]> buckets_;
};

// True when `a` and `b` describe the same file in the same state.
bool SameFileState(const struct stat& a, const struct stat& b);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_SMALL_FILES_H_
