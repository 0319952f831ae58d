/*
 * Gathers an upload's bytes in memory and moves them in large writes to a temporary file, which a
 * rename then puts in place. Append fills the buffer, Flush empties it through Open and WriteAll,
 * and CommitAs flushes the rest before it renames. The first errno is kept by Fail, after which
 * appends do nothing and CommitAs throws. File mode and random state are shared by all threads,
 * the rest belongs to one object.
 */
#include "platform/http/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/files/path.h"

namespace http {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
// What a umask of 022 gives; holds until CaptureUmask runs.
std::atomic<mode_t> fileMode{0644};

// Successive values of a 64-bit mix of a random start (splitmix64): distinct
// for 2^64 calls, shared by all threads. A generator per thread would sit in
// every connection thread's memory, uploading or not.
uint64_t NextRandom() {
  static std::atomic<uint64_t> state{(uint64_t{std::random_device{}()} << 32) ^
                                     std::random_device{}()};
  // fetch_add returns the value before the addition, so the constant is added again to get the
  // state this call alone owns.
  uint64_t z =
      state.fetch_add(0x9e3779b97f4a7c15u, std::memory_order_relaxed) + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// A name in `folder` that is unlikely to exist; the callers retry on EEXIST.
std::string HiddenName(const std::string& folder) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = ".upload-";
  uint64_t bits = NextRandom();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 15];
  return files::Join(folder, name);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again; a short write
      // instead moves on by n.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void SpooledFile::CaptureUmask() {
  // The mask can only be read by setting it, so for a moment the whole process runs with a mask of
  // 0.
  mode_t mask = ::umask(0);
  ::umask(mask);
  fileMode = 0666 & ~mask;
}

SpooledFile::SpooledFile(std::string folder)
    : folder_(folder.empty() ? std::string(".") : std::move(folder)) {}

SpooledFile::~SpooledFile() {
  // An unnamed file vanishes when its descriptor closes; only a named one needs unlinking.
  if (!committed_ && !hiddenPath_.empty()) ::unlink(hiddenPath_.c_str());
}

bool SpooledFile::Open() {
  if (fd_.valid()) return true;
  std::string folder = folder_.empty() ? "." : folder_;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode.load());
  if (fd >= 0) {
    fd_.Reset(fd);
    return true;
  }
  // These three mean that O_TMPFILE itself is not supported here; any other errno would stop a
  // named file too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    Fail(errno);
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = HiddenName(folder_);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode.load());
    if (fd >= 0) {
      fd_.Reset(fd);
      hiddenPath_ = path;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Fail(errno);
  return false;
}

void SpooledFile::Fail(int err) {
  // A zero errno becomes EIO, so error_ is nonzero after every failure.
  if (error_ == 0) error_ = err ? err : EIO;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

bool SpooledFile::Flush() {
  if (buffer_.empty()) return error_ == 0;
  if (error_ != 0 || !Open()) return false;
  if (!WriteAll(fd_.get(), buffer_.data(), buffer_.size())) {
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
  // The buffer is empty here, since anything in it would have forced the flush above, so writing
  // directly keeps the bytes in order.
  if (size >= kBufferSize) {
    if (Open() && !WriteAll(fd_.get(), data, size)) Fail(errno);
    return;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

void SpooledFile::Finish() {
  Flush();
  std::vector<char>().swap(buffer_);
}

void SpooledFile::CommitAs(const std::string& path) {
  // Open is called even after a good Flush, because an upload of no bytes has not opened a file
  // yet.
  if (!Flush() || !Open()) throw std::system_error(error_, std::generic_category(), "store upload");
  if (hiddenPath_.empty()) {
    // Give the unnamed file a hidden name first: linkat cannot replace.
    std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100 && hiddenPath_.empty(); ++attempt) {
      std::string candidate = HiddenName(folder_);
      if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        hiddenPath_ = candidate;
      } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "store upload");
      }
    }
  }
  if (::rename(hiddenPath_.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int err = errno;
    ::unlink(hiddenPath_.c_str());
    hiddenPath_.clear();
    throw std::system_error(err, std::generic_category(), "store upload");
  }
  committed_ = true;
  fd_.Reset();
}

}  // namespace http
