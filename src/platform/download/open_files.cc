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

OpenFileCache::OpenFileCache(size_t slots)
    : count_(slots == 0 ? 1 : slots), slots_(std::make_unique<Slot[]>(count_)) {}

OpenFileCache::Slot& OpenFileCache::SlotFor(const std::string& path) const {
  return slots_[std::hash<std::string>{}(path) % count_];
}

std::shared_ptr<files::Fd> OpenFileCache::Find(const std::string& path,
                                               const struct stat& now) const {
  const Slot& slot = SlotFor(path);
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.fd == nullptr || slot.path != path || !SameFileState(slot.st, now)) return nullptr;
  return slot.fd;
}

void OpenFileCache::Keep(const std::string& path, const struct stat& opened,
                         std::shared_ptr<files::Fd> fd) {
  Slot& slot = SlotFor(path);
  std::shared_ptr<files::Fd> dropped;  // closed outside the lock
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.path = path;
  slot.st = opened;
  dropped = std::exchange(slot.fd, std::move(fd));
}

}  // namespace download
