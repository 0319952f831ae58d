/*
 * Serves file contents from a fixed array of buckets chosen by the hash of the path. A caller
 * tries Find with a fresh stat; after a miss it reads the file, asks Settled with a time taken
 * before that read, and hands the bytes to Keep. Find and Keep both advance the bucket's clock
 * under its mutex, and that clock decides which entry gives way.
 */
#include "platform/download/small_files.h"

#include <functional>
#include <utility>

namespace download {

// The access time is left out, since merely reading a file may change it.
bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Zero buckets become one, so the modulo in BucketFor never divides by zero.
SmallFileCache::SmallFileCache(size_t buckets, std::chrono::nanoseconds settle)
    : count_(buckets == 0 ? 1 : buckets),
      settle_(settle),
      buckets_(std::make_unique<Bucket[]>(count_)) {}

SmallFileCache::Bucket& SmallFileCache::BucketFor(std::string_view path) const {
  return buckets_[std::hash<std::string_view>{}(path) % count_];
}

std::shared_ptr<const std::string> SmallFileCache::Find(std::string_view path,
                                                        const struct stat& now) const {
  const Bucket& bucket = BucketFor(path);
  std::lock_guard<std::mutex> lock(bucket.mutex);
  for (Entry& entry : bucket.entries) {
    if (entry.bytes != nullptr && entry.path == path && SameFileState(entry.st, now)) {
      entry.lastUse = ++bucket.clock;
      return entry.bytes;
    }
  }
  return nullptr;
}

void SmallFileCache::Keep(std::string_view path, const struct stat& read,
                          std::shared_ptr<const std::string> bytes) {
  Bucket& bucket = BucketFor(path);
  // Declared before the lock, so it is destroyed after it.
  std::shared_ptr<const std::string> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(bucket.mutex);
  // The path's own entry, else an unused one, else the least recently used.
  Entry* slot = &bucket.entries[0];
  // With last uses 7, 3, 9, 5 the second entry is taken. The loop goes on after finding an unused
  // entry, because the path's own may come later and a path must not get two.
  for (Entry& entry : bucket.entries) {
    if (entry.bytes != nullptr && entry.path == path) {
      slot = &entry;
      break;
    }
    if (slot->bytes != nullptr && (entry.bytes == nullptr || entry.lastUse < slot->lastUse)) {
      slot = &entry;
    }
  }
  // From here until the new bytes are set the entry counts as unused, so a throwing assign cannot
  // leave old bytes under a new path.
  dropped = std::move(slot->bytes);
  slot->path.assign(path);
  slot->st = read;
  slot->bytes = std::move(bytes);
  slot->lastUse = ++bucket.clock;
}

bool SmallFileCache::Settled(const struct stat& st, const timespec& readAt) const {
  const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  const auto read = std::chrono::seconds(readAt.tv_sec) + std::chrono::nanoseconds(readAt.tv_nsec);
  // With a settling time of 2 s, a change at 100.5 s allows a read at 102.5 s but not one at 102.4
  // s.
  return changed + settle_ <= read;
}

}  // namespace download
