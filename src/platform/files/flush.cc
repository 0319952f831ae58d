#include "platform/files/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/fd.h"

namespace files {
namespace {

// The call's errno, the call retried while interrupted.
template <typename Call>
int Retried(Call call) {
  int result;
  do {
    result = call();
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// A failure of the disk, as opposed to a file system that does not take
// the call.
bool DiskFailure(int err) { return err == EIO || err == ENOSPC || err == EDQUOT; }

}  // namespace

int FlushData(int fd) {
  return Retried([fd] { return ::fdatasync(fd); });
}

int FlushFolder(int fd) {
  return Retried([fd] { return ::fsync(fd); });
}

int FlushFolderAt(const std::string& path) {
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  return FlushFolder(folder.get());
}

bool CannotFlushFolders(int err) { return err == EINVAL || err == ENOTSUP || err == ENOSYS; }

std::string ParentFolder(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  std::string::size_type last = path.find_last_not_of('/', slash);
  return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

int WriteBehind::Written(int fd, uint64_t end) {
  while (!off_ && end - started_ >= kStepBytes) {
    // Start this step on its way, then wait for the one before.
    int err =
        Retried([&] { return ::sync_file_range(fd, started_, kStepBytes, SYNC_FILE_RANGE_WRITE); });
    if (err == 0 && started_ > waited_) {
      err = Retried([&] {
        return ::sync_file_range(
            fd, waited_, started_ - waited_,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      });
      if (err == 0) waited_ = started_;
    }
    if (err != 0) {
      if (DiskFailure(err)) return err;
      off_ = true;
      return 0;
    }
    started_ += kStepBytes;
  }
  return 0;
}

}  // namespace files
