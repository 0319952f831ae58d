// Getting written bytes onto the disk: a file's data, a folder's entries,
// and a file written behind while it grows, so that little of it is ever
// left only in memory.
//
// A flush that returns 0 has put what it covers on the disk, as far as the
// file system can tell. Every function is safe to call from many workers at
// once on different descriptors; a WriteBehind has one owner.
#ifndef PLATFORM_FILES_FLUSH_H_
#define PLATFORM_FILES_FLUSH_H_

#include <cstdint>
#include <string>

namespace files {

// Flushes the data of the file open on `fd` (fdatasync): 0, or the errno
// (EIO, ENOSPC, EDQUOT: the data may be lost).
int FlushData(int fd);

// Flushes the entries of the folder open on `fd` (fsync): names made,
// replaced or removed in it survive a power cut. 0, or the errno.
int FlushFolder(int fd);

// Flushes the entries of the folder at `path` (opened for it): 0 or the
// errno of the open or the flush.
int FlushFolderAt(const std::string& path);

// True for an errno of a folder flush that means the file system cannot
// flush folders at all (EINVAL, as some network and FAT mounts answer;
// ENOTSUP, ENOSYS), not that the flush failed.
bool CannotFlushFolders(int err);

// The folder holding the last entry of `path`: "a/b" gives "a", "a/b/"
// gives "a", "b" gives ".", "/b" gives "/".
std::string ParentFolder(const std::string& path);

// Writes a file out behind its writer: every kStepBytes written, the kernel
// is asked to start writing them (sync_file_range), and the step before is
// waited for. So at most about two steps of the file are ever unwritten,
// however large it grows, and its final flush is short. Where the file
// system does not take the call, it is left alone and the final flush does
// all the work.
class WriteBehind {
 public:
  static constexpr uint64_t kStepBytes = 8 << 20;

  // The file open on `fd` now holds `end` bytes, written in order from the
  // start. 0, or the errno of a failed write-out (EIO, ENOSPC, EDQUOT):
  // the data may not reach the disk.
  int Written(int fd, uint64_t end);
  // Bytes known to be on the disk (all below this offset).
  uint64_t waited() const { return waited_; }

 private:
  uint64_t started_ = 0;  // bytes whose write-out was started
  uint64_t waited_ = 0;   // bytes written out
  bool off_ = false;      // the file system does not take the call
};

}  // namespace files

#endif  // PLATFORM_FILES_FLUSH_H_
