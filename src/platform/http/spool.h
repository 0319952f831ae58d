// SpooledFile: an upload's bytes on their way to a file in a folder.
//
// The bytes go into an unnamed temporary file in the destination folder
// (O_TMPFILE; a hidden mkstemp name where the file system lacks it) and become
// visible under their final name by one rename in CommitAs. A spooled file
// that is never committed leaves nothing behind. An empty folder name means
// the working directory ("."). The folder is opened lazily,
// at the first byte or at commit, so an empty part costs nothing. One owner;
// not for concurrent use.
#ifndef PLATFORM_HTTP_SPOOL_H_
#define PLATFORM_HTTP_SPOOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/fd.h"

namespace http {

class SpooledFile {
 public:
  explicit SpooledFile(std::string folder);
  ~SpooledFile();
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  // Adds bytes. After the first failure (recorded in error()) further bytes
  // are dropped.
  void Append(const char* data, size_t size);
  // The bytes have all arrived: writes out what is buffered and frees the
  // buffer, so a finished part holds no memory. Appends may still follow.
  void Finish();
  // 0, or the errno of the first failure.
  int error() const { return error_; }
  uint64_t size() const { return size_; }
  // Makes the bytes visible as `path`, replacing any file there, with one
  // rename. Throws std::system_error when that cannot be done (or an earlier
  // write failed); then nothing is left behind and any file at `path` is
  // untouched.
  void CommitAs(const std::string& path);

  // The mode new files get (0666 less the umask); read once at start-up,
  // before any worker runs.
  static void CaptureUmask();

 private:
  bool Open();
  bool Flush();
  void Fail(int err);

  std::string folder_;
  Fd fd_;
  std::string hiddenPath_;  // the mkstemp name, when O_TMPFILE was not available
  std::vector<char> buffer_;
  uint64_t size_ = 0;
  int error_ = 0;
  bool committed_ = false;
};

}  // namespace http

#endif  // PLATFORM_HTTP_SPOOL_H_
