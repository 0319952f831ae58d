#include "platform/form/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/files/file_system.h"
#include "platform/files/path.h"

namespace forms {
namespace {

constexpr size_t kBufferSize = SpooledFile::kBufferBytes;
std::atomic<mode_t> fileMode{0644};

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

// A name in `folder` that is unlikely to exist; the callers retry on EEXIST.
std::string HiddenName(const std::string& folder) {
  static const char kHex[] = "0123456789abcdef";
  std::string name(kHiddenPrefix);
  uint64_t bits = NextRandom();
  for (size_t i = 0; i < kHiddenDigits; ++i, bits >>= 4) name += kHex[bits & 15];
  return files::Join(folder, name);
}

// How an unnamed file gets its hidden name.
enum class LinkWay { kUnknown, kEmptyPath, kProc, kNone };

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Links the unnamed file open on `fd` as `path` the way given.
bool LinkUnnamed(LinkWay way, int fd, const std::string& path) {
  if (way == LinkWay::kEmptyPath) {
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
  }
  if (way == LinkWay::kProc) {
    return ::linkat(AT_FDCWD, ProcPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  errno = ENOTSUP;
  return false;
}

// Tries `way` on an unnamed file in `folder` (not written, removed again).
bool LinkWorks(LinkWay way, int fd, const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = HiddenName(folder);
    if (LinkUnnamed(way, fd, path)) {
      ::unlink(path.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The way of this process, found with an unnamed file in `folder`; kUnknown
// while no folder with O_TMPFILE has been seen.
LinkWay DecideLinkWay(const std::string& folder) {
  static std::mutex* mutex = new std::mutex;  // never freed, as Folders()
  static LinkWay way = LinkWay::kUnknown;
  std::lock_guard<std::mutex> lock(*mutex);
  if (way != LinkWay::kUnknown) return way;
  files::Fd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) return way;
  if (LinkWorks(LinkWay::kEmptyPath, probe.get(), folder)) {
    way = LinkWay::kEmptyPath;
  } else {
    // A failed link leaves the file linkable: the same one serves again.
    way = LinkWorks(LinkWay::kProc, probe.get(), folder) ? LinkWay::kProc : LinkWay::kNone;
  }
  return way;
}

// The spool folders this process's spool files are in. A folder the process
// made is removed again when its last spool file is gone, so that no empty
// folder lingers in the destination between uploads; one it found is kept.
// Never freed: workers use it until the process ends.
struct FoldersInUse {
  struct Use {
    int files = 0;
    bool made = false;
  };
  std::mutex mutex;
  std::map<std::string, Use> uses;
};

FoldersInUse& Folders() {
  static FoldersInUse* folders = new FoldersInUse;
  return *folders;
}

// Counts a spool file in `folder`, making the folder when missing.
void HoldFolder(const std::string& folder) {
  FoldersInUse& folders = Folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  FoldersInUse::Use& use = folders.uses[folder];
  if (::mkdir(folder.c_str(), 0700) == 0 && use.files == 0) use.made = true;
  ++use.files;
}

void ReleaseFolder(const std::string& folder) {
  FoldersInUse& folders = Folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  auto use = folders.uses.find(folder);
  if (use == folders.uses.end() || --use->second.files > 0) return;
  // Fails, and keeps the folder, while anything else is in it.
  if (use->second.made) ::rmdir(folder.c_str());
  folders.uses.erase(use);
}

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

void SpooledFile::CaptureUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  fileMode = 0666 & ~mask;
}

SpooledFile::SpooledFile(std::string folder)
    : folder_(folder.empty() ? std::string(".") : std::move(folder)) {}

SpooledFile::~SpooledFile() {
  if (!committed_ && !hiddenPath_.empty()) ::unlink(hiddenPath_.c_str());
  if (holdsFolder_) {
    fd_.Reset();
    ReleaseFolder(folder_);
  }
}

bool SpooledFile::Open() {
  if (fd_.valid()) return true;
  if (!holdsFolder_) {
    HoldFolder(folder_);
    holdsFolder_ = true;
  }
  int fd = -1;
  if (DecideLinkWay(folder_) != LinkWay::kNone) {
    fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode.load());
    if (fd >= 0) {
      // Locked before it gets a name: RemoveSpoolLeftovers leaves it alone.
      fd_.Reset(fd);
      ::flock(fd, LOCK_EX);
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      Fail(errno);
      return false;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = HiddenName(folder_);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode.load());
    if (fd >= 0) {
      fd_.Reset(fd);
      ::flock(fd, LOCK_EX);
      hiddenPath_ = path;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Fail(errno);
  return false;
}

void SpooledFile::Fail(int err) {
  if (error_ == 0) error_ = err ? err : EIO;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

bool SpooledFile::Flush() {
  if (buffer_.empty()) return error_ == 0;
  if (error_ != 0 || !Open()) return false;
  if (!files::WriteAll(fd_.get(), {buffer_.data(), buffer_.size()})) {
    Fail(errno);
    return false;
  }
  buffer_.clear();
  return true;
}

void SpooledFile::Append(const char* data, size_t size) {
  if (error_ != 0 || size == 0) return;
  size_ += size;
  if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
  if (buffer_.size() + size > kBufferSize && !Flush()) return;
  if (size >= kBufferSize) {
    if (Open() && !files::WriteAll(fd_.get(), {data, size})) Fail(errno);
    return;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

void SpooledFile::Finish() {
  Flush();
  std::vector<char>().swap(buffer_);
}

void SpooledFile::CommitAs(const std::string& path) {
  if (!Flush() || !Open()) throw std::system_error(error_, std::generic_category(), "store upload");
  if (hiddenPath_.empty()) {
    // Give the unnamed file a hidden name first: linkat cannot replace.
    const LinkWay way = DecideLinkWay(folder_);
    for (int attempt = 0; attempt < 100 && hiddenPath_.empty(); ++attempt) {
      std::string candidate = HiddenName(folder_);
      if (LinkUnnamed(way, fd_.get(), candidate)) {
        hiddenPath_ = candidate;
      } else if (errno == ENOENT && attempt == 0) {
        // The folder went (another process's start cleans up empty spool
        // folders); the file can be linked into it made again.
        ::mkdir(folder_.c_str(), 0700);
      } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "store upload");
      }
    }
  }
  if (::rename(hiddenPath_.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(hiddenPath_.c_str());
    hiddenPath_.clear();
    throw std::system_error(err, std::generic_category(), "store upload");
  }
  committed_ = true;
  fd_.Reset();
  ReleaseFolder(folder_);
  holdsFolder_ = false;
}

}  // namespace forms
