#include "platform/form/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "platform/files/disk_error.h"
#include "platform/files/file_system.h"
#include "platform/files/path.h"
#include "platform/form/spool_names.h"

namespace forms {
namespace {

constexpr size_t kBufferSize = SpooledFile::kBufferBytes;

// Successive values of a 64-bit mix of a random start (splitmix64): distinct
// for 2^64 calls, shared by all threads. A generator per thread would sit in
// every connection thread's memory, uploading or not.
uint64_t NextRandom() {
  static std::atomic<uint64_t> state{(uint64_t{std::random_device{}()} << 32) ^
                                     std::random_device{}()};
  uint64_t z =
      state.fetch_add(0x9e3779b97f4a7c15u, std::memory_order_relaxed) + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// A hidden name that is unlikely to exist; the callers retry on EEXIST.
std::string HiddenName() { return SpoolFileName(NextRandom()); }

mode_t FileModeFromUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// True when `name` in the folder open on `dir` is a folder (not a link to one).
bool IsFolderAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes the hidden files in the folder open on `fd` that no process holds
// (each spool file is locked by its writer while it has a name).
void RemoveHiddenFiles(int fd) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsSpoolName(entry->d_name)) continue;
    files::Fd file(::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

void RemoveSpoolLeftovers(const std::string& folder) {
  files::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  RemoveHiddenFiles(fd.get());
  // Kept while anything else is in it.
  ::rmdir(folder.c_str());
}

enum class SpoolLinkWay : int { kUnknown = 0, kEmptyPath, kProc, kNone };

namespace {

// Links the unnamed file open on `fd` as `name` in the folder open on `dir`,
// the way given.
bool LinkUnnamed(SpoolLinkWay way, int fd, int dir, const std::string& name) {
  if (way == SpoolLinkWay::kEmptyPath) {
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0;
  }
  if (way == SpoolLinkWay::kProc) {
    return ::linkat(AT_FDCWD, ProcPath(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  errno = ENOTSUP;
  return false;
}

// Tries `way` on the unnamed file `fd` (not written), naming it in the
// hidden folder `hiddenName` of the folder `dir` and removing the name again.
bool LinkWorks(SpoolLinkWay way, int fd, int dir, const std::string& hiddenName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = InHiddenFolder(hiddenName, HiddenName());
    if (LinkUnnamed(way, fd, dir, name)) {
      ::unlinkat(dir, name.c_str(), 0);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

StoreFailure::StoreFailure(StoreStep step, int err, files::DiskError cause)
    : std::system_error(err ? err : EIO, std::generic_category(), "store upload"),
      step_(step),
      cause_(cause) {}

SpoolFolder::SpoolFolder(std::string folder, std::string hiddenName)
    : folder_(folder.empty() ? std::string(".") : std::move(folder)),
      hiddenName_(std::move(hiddenName)),
      hiddenPath_(HiddenFolderPath(folder_, hiddenName_)),
      fileMode_(FileModeFromUmask()) {}

void SpoolFolder::RemoveLeftovers() const { RemoveSpoolLeftovers(hiddenPath_); }

files::Fd SpoolFolder::Open(int& err) const {
  files::Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  err = dir.valid() ? 0 : errno;
  return dir;
}

// The hidden folder is made when missing; anything else of its name (a
// file, a link) is put out of the way first.
int SpoolFolder::Hold(int dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hiddenName_.empty()) {
    if (::mkdirat(dir, hiddenName_.c_str(), 0700) == 0) {
      made_ = true;
    } else if (errno != EEXIST) {
      return errno;
    } else if (!IsFolderAt(dir, hiddenName_)) {
      SetAside(dir);
      if (::mkdirat(dir, hiddenName_.c_str(), 0700) != 0) return errno;
      made_ = true;
    }
  }
  ++files_;
  return 0;
}

int SpoolFolder::Renew(int dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another upload is using the one there: it works.
  if (hiddenName_.empty() || files_ != 1) return EAGAIN;
  SetAside(dir);
  if (::mkdirat(dir, hiddenName_.c_str(), 0700) != 0) return errno;
  made_ = true;
  return 0;
}

void SpoolFolder::SetAside(int dir) {
  // An empty folder or a file of the name goes; anything else is renamed.
  if (::unlinkat(dir, hiddenName_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  if (::unlinkat(dir, hiddenName_.c_str(), 0) == 0 || errno == ENOENT) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string aside = AsideName(hiddenName_, NextRandom());
    if (::renameat(dir, hiddenName_.c_str(), dir, aside.c_str()) == 0 || errno != EEXIST) return;
  }
}

void SpoolFolder::Release(int dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--files_ > 0) return;
  // Fails, and keeps the folder, while anything else is in it.
  if (made_) ::unlinkat(dir, hiddenName_.c_str(), AT_REMOVEDIR);
  made_ = false;
}

SpoolLinkWay SpoolFolder::DecideLinkWay(int dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (way_ != SpoolLinkWay::kUnknown) return way_;
  const std::string inside = HiddenFolderEntry(hiddenName_);
  files::Fd probe(::openat(dir, inside.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) return way_;
  if (LinkWorks(SpoolLinkWay::kEmptyPath, probe.get(), dir, hiddenName_)) {
    way_ = SpoolLinkWay::kEmptyPath;
  } else {
    // A failed link leaves the file linkable: the same one serves again.
    way_ = LinkWorks(SpoolLinkWay::kProc, probe.get(), dir, hiddenName_) ? SpoolLinkWay::kProc
                                                                         : SpoolLinkWay::kNone;
  }
  return way_;
}

SpooledFile::SpooledFile(SpoolFolder& folder) : folder_(folder) {}

SpooledFile::~SpooledFile() {
  if (!committed_) Discard();
}

// Removes the file's hidden name, closes it, and lets go of the folder.
void SpooledFile::Discard() {
  if (!hiddenName_.empty()) ::unlinkat(dir_.get(), hiddenName_.c_str(), 0);
  hiddenName_.clear();
  fd_.Reset();
  if (held_) folder_.Release(dir_.get());
  held_ = false;
  dir_.Reset();
}

// The folder as its path names it now, held until the file is stored or
// dropped; then the file in its hidden folder. A hidden folder that cannot
// be used is made again once, when no other upload is using it.
bool SpooledFile::Open() {
  if (fd_.valid()) return true;
  if (!held_) {
    int err = 0;
    dir_ = folder_.Open(err);
    if (!dir_.valid()) {
      const bool gone = err == ENOENT || err == ENOTDIR;
      Fail(err, StoreStep::kWrite, gone ? files::DiskError::kFolderGone : files::DiskError::kOther);
      return false;
    }
    if (int err = folder_.Hold(dir_.get())) {
      Fail(err);
      return false;
    }
    held_ = true;
  }
  int err = Create();
  if (err != 0 && Unusable(err) && folder_.Renew(dir_.get()) == 0) err = Create();
  if (err != 0) {
    struct stat st;
    const bool gone = ::fstat(dir_.get(), &st) == 0 && st.st_nlink == 0;  // removed meanwhile
    Fail(err, StoreStep::kWrite, gone ? files::DiskError::kFolderGone : files::DiskError::kOther);
    return false;
  }
  return true;
}

// True for the errors of a hidden folder that is there but cannot be used.
bool SpooledFile::Unusable(int err) {
  return err == EACCES || err == EPERM || err == ENOTDIR || err == ENOENT || err == EIO ||
         err == EUCLEAN || err == ESTALE;
}

// The spool file, locked before it gets a name (RemoveSpoolLeftovers leaves
// it alone): unnamed where the file system and the kernel allow one, else
// under a hidden name. 0, or the errno of the failure.
int SpooledFile::Create() {
  const int dir = dir_.get();
  if (folder_.DecideLinkWay(dir) != SpoolLinkWay::kNone) {
    const std::string inside = HiddenFolderEntry(folder_.hiddenName_);
    const int fd =
        ::openat(dir, inside.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, folder_.fileMode_);
    if (fd >= 0) {
      fd_.Reset(fd);
      ::flock(fd, LOCK_EX);
      return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = InHiddenFolder(folder_.hiddenName_, HiddenName());
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, folder_.fileMode_);
    if (fd >= 0) {
      fd_.Reset(fd);
      ::flock(fd, LOCK_EX);
      hiddenName_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void SpooledFile::Fail(int err, StoreStep step, files::DiskError cause) {
  if (error_ == 0) {
    error_ = err ? err : EIO;
    errorStep_ = step;
    errorCause_ = cause == files::DiskError::kOther ? files::DiskErrorOf(error_) : cause;
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
}

// Writes `size` bytes to the file, and writes the file behind.
bool SpooledFile::Write(const char* data, size_t size) {
  if (!Open()) return false;
  if (!files::WriteAll(fd_.get(), {data, size})) {
    Fail(errno);
    return false;
  }
  written_ += size;
  if (int err = writeBehind_.Written(fd_.get(), written_)) {
    Fail(err, StoreStep::kFlushData);
    return false;
  }
  return true;
}

bool SpooledFile::Flush() {
  if (buffer_.empty()) return error_ == 0;
  if (error_ != 0 || !Write(buffer_.data(), buffer_.size())) return false;
  buffer_.clear();
  return true;
}

void SpooledFile::Append(const char* data, size_t size) {
  if (error_ != 0 || size == 0) return;
  size_ += size;
  if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
  if (buffer_.size() + size > kBufferSize && !Flush()) return;
  if (size >= kBufferSize) {
    Write(data, size);
    return;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

void SpooledFile::Finish() {
  Flush();
  std::vector<char>().swap(buffer_);
}

// Gives the unnamed file a hidden name: linkat cannot replace a name.
void SpooledFile::GiveHiddenName() {
  const SpoolLinkWay way = folder_.DecideLinkWay(dir_.get());
  const int dir = dir_.get();
  for (int attempt = 0; attempt < 100 && hiddenName_.empty(); ++attempt) {
    std::string candidate = InHiddenFolder(folder_.hiddenName_, HiddenName());
    if (LinkUnnamed(way, fd_.get(), dir, candidate)) {
      hiddenName_ = candidate;
    } else if (errno == ENOENT && attempt == 0 && !folder_.hiddenName_.empty()) {
      // The hidden folder went (another process's start cleans up empty
      // spool folders); the file can be linked into it made again.
      ::mkdirat(dir, folder_.hiddenName_.c_str(), 0700);
    } else if (errno != EEXIST) {
      const int err = errno;
      throw StoreFailure(StoreStep::kName, err, files::DiskErrorOf(err));
    }
  }
}

// Why the rename of the hidden file to its name in `target` failed with `err`.
files::DiskError SpooledFile::RenameError(int err, int target) const {
  struct stat st;
  // the folder the name was to go in was removed meanwhile, or the one at
  // the path is on another disk than the one the upload arrived in
  if (err == EXDEV || (::fstat(target, &st) == 0 && st.st_nlink == 0)) {
    return files::DiskError::kFolderGone;
  }
  if (files::RefusesName(err)) return files::DiskError::kNameRefused;
  // Some drivers (FUSE ones among them) answer ENOENT for a name they
  // cannot hold: the file to rename and the folder are both still there.
  if (err == ENOENT && ::fstatat(dir_.get(), hiddenName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return files::DiskError::kNameRefused;
  }
  return files::DiskErrorOf(err);
}

// The upload arrived in the folder the path named at its first byte; it is
// stored in the one the path names now, the same one unless it was moved or
// replaced meanwhile. No folder at the path: a failed store, nothing stored.
Stored SpooledFile::CommitAs(const std::string& name) {
  // A failure before the name leaves nothing behind.
  auto failure = [this](StoreStep step, int err, files::DiskError cause) {
    Discard();
    return StoreFailure(step, err, cause);
  };
  if (!Flush() || !Open()) throw failure(errorStep_, error_, errorCause_);
  // the data on the disk before the name
  if (int err = files::FlushData(fd_.get())) {
    throw failure(StoreStep::kFlushData, err, files::DiskErrorOf(err));
  }
  int err = 0;
  files::Fd target = folder_.Open(err);
  if (!target.valid()) throw failure(StoreStep::kName, err, files::DiskError::kFolderGone);
  // (a failure here leaves nothing behind either: the destructor discards)
  if (hiddenName_.empty()) GiveHiddenName();
  if (::renameat(dir_.get(), hiddenName_.c_str(), target.get(), name.c_str()) != 0) {
    err = errno;
    const files::DiskError cause = RenameError(err, target.get());
    throw failure(StoreStep::kName, err, cause);
  }
  hiddenName_.clear();
  committed_ = true;
  Discard();
  // the name on the disk before the answer
  Stored stored;
  if (int flushError = files::FlushFolder(target.get())) {
    if (!files::CannotFlushFolders(flushError)) {
      throw StoreFailure(StoreStep::kFlushFolder, flushError, files::DiskErrorOf(flushError));
    }
    stored.folderNotFlushed = flushError;
  }
  return stored;
}

}  // namespace forms
