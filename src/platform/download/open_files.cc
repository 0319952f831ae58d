#include "platform/download/open_files.h"

#include <functional>
#include <utility>

namespace download {

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

OpenFileCache::OpenFileCache(size_t slots, std::chrono::nanoseconds settle)
    : count_(slots == 0 ? 1 : slots), settle_(settle), slots_(std::make_unique<Slot[]>(count_)) {}

OpenFileCache::Slot& OpenFileCache::SlotFor(const std::string& path) const {
  return slots_[std::hash<std::string>{}(path) % count_];
}

KeptFile OpenFileCache::Find(const std::string& path, const struct stat& now) const {
  const Slot& slot = SlotFor(path);
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.kept.fd == nullptr || slot.path != path || !SameFileState(slot.st, now)) return {};
  return slot.kept;
}

void OpenFileCache::Keep(const std::string& path, const struct stat& opened,
                         std::shared_ptr<files::Fd> fd, std::shared_ptr<const std::string> bytes) {
  Slot& slot = SlotFor(path);
  KeptFile dropped;  // closed and freed outside the lock
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.path = path;
  slot.st = opened;
  dropped = std::exchange(slot.kept, KeptFile{std::move(fd), std::move(bytes)});
}

bool OpenFileCache::Settled(const struct stat& st, const timespec& readAt) const {
  const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  const auto read = std::chrono::seconds(readAt.tv_sec) + std::chrono::nanoseconds(readAt.tv_nsec);
  return changed + settle_ <= read;
}

}  // namespace download
