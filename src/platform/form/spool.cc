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

#include "platform/files/file_system.h"
#include "platform/files/path.h"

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

constexpr std::string_view kHiddenPrefix = ".upload-";
constexpr size_t kHiddenDigits = 16;

// A hidden name that is unlikely to exist; the callers retry on EEXIST.
std::string HiddenName() {
  static const char kHex[] = "0123456789abcdef";
  std::string name(kHiddenPrefix);
  uint64_t bits = NextRandom();
  for (size_t i = 0; i < kHiddenDigits; ++i, bits >>= 4) name += kHex[bits & 15];
  return name;
}

mode_t FileModeFromUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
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

bool IsSpoolName(std::string_view name) {
  if (name.size() != kHiddenPrefix.size() + kHiddenDigits) return false;
  if (name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) return false;
  for (char c : name.substr(kHiddenPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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
// folder `dir` under `prefix` and removing the name again.
bool LinkWorks(SpoolLinkWay way, int fd, int dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + HiddenName();
    if (LinkUnnamed(way, fd, dir, name)) {
      ::unlinkat(dir, name.c_str(), 0);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

StoreFailure::StoreFailure(StoreStep step, int err)
    : std::system_error(err ? err : EIO, std::generic_category(), "store upload"), step_(step) {}

struct SpoolFolder::Place {
  files::Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

SpoolFolder::SpoolFolder(std::string folder, std::string hiddenName)
    : folder_(folder.empty() ? std::string(".") : std::move(folder)),
      hiddenName_(std::move(hiddenName)),
      hiddenPath_(hiddenName_.empty() ? folder_ : files::Join(folder_, hiddenName_)),
      fileMode_(FileModeFromUmask()) {
  // Held from the start: the descriptor is one of the process's own.
  Current();
}

void SpoolFolder::RemoveLeftovers() const { RemoveSpoolLeftovers(hiddenPath_); }

std::string SpoolFolder::Hidden(std::string_view name) const {
  return hiddenName_.empty() ? std::string(name) : hiddenName_ + "/" + std::string(name);
}

std::shared_ptr<const SpoolFolder::Place> SpoolFolder::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return place_;
  if (place_ && place_->dev == st.st_dev && place_->ino == st.st_ino) return place_;
  auto place = std::make_shared<Place>();
  place->fd.Reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place->fd.valid() || ::fstat(place->fd.get(), &st) != 0) return place_;
  place->dev = st.st_dev;
  place->ino = st.st_ino;
  place_ = std::move(place);
  return place_;
}

void SpoolFolder::Hold(const Place& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hiddenName_.empty() && ::mkdirat(place.fd.get(), hiddenName_.c_str(), 0700) == 0 &&
      files_ == 0) {
    made_ = true;
  }
  ++files_;
}

void SpoolFolder::Release(const Place& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--files_ > 0) return;
  // Fails, and keeps the folder, while anything else is in it.
  if (made_) ::unlinkat(place.fd.get(), hiddenName_.c_str(), AT_REMOVEDIR);
  made_ = false;
}

SpoolLinkWay SpoolFolder::DecideLinkWay(const Place& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (way_ != SpoolLinkWay::kUnknown) return way_;
  const std::string inside = hiddenName_.empty() ? "." : hiddenName_;
  files::Fd probe(::openat(place.fd.get(), inside.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) return way_;
  const std::string prefix = Hidden("");
  if (LinkWorks(SpoolLinkWay::kEmptyPath, probe.get(), place.fd.get(), prefix)) {
    way_ = SpoolLinkWay::kEmptyPath;
  } else {
    // A failed link leaves the file linkable: the same one serves again.
    way_ = LinkWorks(SpoolLinkWay::kProc, probe.get(), place.fd.get(), prefix)
               ? SpoolLinkWay::kProc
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
  if (!hiddenName_.empty()) ::unlinkat(place_->fd.get(), hiddenName_.c_str(), 0);
  hiddenName_.clear();
  fd_.Reset();
  if (place_) folder_.Release(*place_);
  place_.reset();
}

bool SpooledFile::Open() {
  if (fd_.valid()) return true;
  if (!place_) {
    std::shared_ptr<const SpoolFolder::Place> place = folder_.Current();
    if (!place) {
      Fail(ENOENT);
      return false;
    }
    folder_.Hold(*place);
    place_ = std::move(place);
  }
  return OpenUnnamed() || OpenNamed();
}

// An unnamed file, where the file system and the kernel allow one; false
// with error() set when the file system failed, with error() still 0 when a
// named file is to be tried.
bool SpooledFile::OpenUnnamed() {
  if (folder_.DecideLinkWay(*place_) == SpoolLinkWay::kNone) return false;
  const std::string inside = folder_.hiddenName_.empty() ? "." : folder_.hiddenName_;
  int fd = ::openat(place_->fd.get(), inside.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                    folder_.fileMode_);
  if (fd >= 0) {
    // Locked before it gets a name: RemoveSpoolLeftovers leaves it alone.
    fd_.Reset(fd);
    ::flock(fd, LOCK_EX);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno);
  return false;
}

bool SpooledFile::OpenNamed() {
  if (error_ != 0) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder_.Hidden(HiddenName());
    int fd = ::openat(place_->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      folder_.fileMode_);
    if (fd >= 0) {
      fd_.Reset(fd);
      ::flock(fd, LOCK_EX);
      hiddenName_ = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Fail(errno);
  return false;
}

void SpooledFile::Fail(int err, StoreStep step) {
  if (error_ == 0) {
    error_ = err ? err : EIO;
    errorStep_ = step;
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
  const SpoolLinkWay way = folder_.DecideLinkWay(*place_);
  const int dir = place_->fd.get();
  for (int attempt = 0; attempt < 100 && hiddenName_.empty(); ++attempt) {
    std::string candidate = folder_.Hidden(HiddenName());
    if (LinkUnnamed(way, fd_.get(), dir, candidate)) {
      hiddenName_ = candidate;
    } else if (errno == ENOENT && attempt == 0 && !folder_.hiddenName_.empty()) {
      // The hidden folder went (another process's start cleans up empty
      // spool folders); the file can be linked into it made again.
      ::mkdirat(dir, folder_.hiddenName_.c_str(), 0700);
    } else if (errno != EEXIST) {
      throw StoreFailure(StoreStep::kName, errno);
    }
  }
}

Stored SpooledFile::CommitAs(const std::string& name) {
  // A failure before the name leaves nothing behind.
  auto failure = [this](StoreStep step, int err) {
    Discard();
    return StoreFailure(step, err);
  };
  if (!Flush() || !Open()) throw failure(errorStep_, error_);
  // the data on the disk before the name
  if (int err = files::FlushData(fd_.get())) throw failure(StoreStep::kFlushData, err);
  if (hiddenName_.empty()) GiveHiddenName();
  const int dir = place_->fd.get();
  if (::renameat(dir, hiddenName_.c_str(), dir, name.c_str()) != 0) {
    throw failure(StoreStep::kName, errno);
  }
  hiddenName_.clear();
  committed_ = true;
  std::shared_ptr<const SpoolFolder::Place> place = place_;
  Discard();
  // the name on the disk before the answer
  Stored stored;
  if (int err = files::FlushFolder(place->fd.get())) {
    if (!files::CannotFlushFolders(err)) throw StoreFailure(StoreStep::kFlushFolder, err);
    stored.folderNotFlushed = err;
  }
  return stored;
}

}  // namespace forms
