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
// Safe to use from many workers at once. A kept descriptor may outlive the
// file's name (deleted, replaced) until its slot is taken by another file.
#ifndef PLATFORM_DOWNLOAD_OPEN_FILES_H_
#define PLATFORM_DOWNLOAD_OPEN_FILES_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files/fd.h"

namespace download {

class OpenFileCache {
 public:
  explicit OpenFileCache(size_t slots);
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // The descriptor kept for `path` when `now` (a stat of the path, just made)
  // shows the same, unchanged file; otherwise null.
  std::shared_ptr<files::Fd> Find(const std::string& path, const struct stat& now) const;
  // Keeps `fd`, open on `path`, whose fstat gave `opened`, in place of
  // whatever its slot held.
  void Keep(const std::string& path, const struct stat& opened, std::shared_ptr<files::Fd> fd);

  size_t slots() const { return count_; }

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::string path;
    struct stat st {};
    std::shared_ptr<files::Fd> fd;
  };
  Slot& SlotFor(const std::string& path) const;

  const size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

// True when `a` and `b` describe the same file in the same state.
bool SameFileState(const struct stat& a, const struct stat& b);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_OPEN_FILES_H_
