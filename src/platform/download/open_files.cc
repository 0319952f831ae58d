#include "platform/download/open_files.h"

#include <functional>
#include <thread>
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

OpenFileCache::~OpenFileCache() {
  for (size_t i = 0; i < count_; ++i) std::unique_ptr<const Entry> freed(slots_[i].entry.load());
}

// No lock, no allocation, no wait: the reader only counts itself in and out
// of the slot, which keeps the entry it loads from being freed meanwhile
// (see Keep).
KeptFile OpenFileCache::Find(const std::string& path, const struct stat& now) const {
  const Slot& slot = SlotFor(path);
  slot.readers.fetch_add(1);
  const Entry* entry = slot.entry.load();
  const bool same = entry != nullptr && entry->path == path && SameFileState(entry->st, now);
  KeptFile found = same ? entry->kept : KeptFile{};
  slot.readers.fetch_sub(1);
  return found;
}

// The old entry is freed only once no reader can still be using it. Every
// access to the pointer and to the count is sequentially consistent: all of
// them fall in one total order that agrees with each thread's own order, and
// each load sees the last store before it in that order. A reader that loaded
// the old pointer did so before the exchange, and counted itself in before
// that; so the count's load below, after the exchange, sees its increment.
// The count then reads 0 only if it also sees that reader's decrement, which
// comes after the reader's last use of the entry, and which the load
// synchronises with (a release read by an acquire). A reader that loads the
// pointer after the exchange gets the new entry. Writers need no lock among
// themselves: each old pointer comes out of exactly one exchange.
void OpenFileCache::Keep(const std::string& path, const struct stat& opened,
                         std::shared_ptr<files::Fd> fd, std::shared_ptr<const std::string> bytes) {
  Slot& slot = SlotFor(path);
  auto entry =
      std::make_unique<Entry>(Entry{path, opened, KeptFile{std::move(fd), std::move(bytes)}});
  std::unique_ptr<const Entry> old(slot.entry.exchange(entry.release()));
  while (slot.readers.load() != 0) std::this_thread::yield();
  old.reset();  // its descriptor closed here, unless a caller of Find holds it
}

bool OpenFileCache::Settled(const struct stat& st, const timespec& readAt) const {
  const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  const auto read = std::chrono::seconds(readAt.tv_sec) + std::chrono::nanoseconds(readAt.tv_nsec);
  return changed + settle_ <= read;
}

}  // namespace download
