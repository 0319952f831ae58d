// SpooledFile: an upload's bytes on their way to a file in a folder.
//
// The bytes go into an unnamed temporary file in the spool folder (O_TMPFILE;
// a hidden name, see IsSpoolName, where the file system lacks it) and become
// visible under their final name by one rename in CommitAs, so the spool
// folder must be on the destination's file system: the destination folder
// itself, or a folder inside it kept out of sight, which is then made (mode
// 0700, its parent must exist) at the first byte if missing and removed when
// the process's last spool file in it is gone. A spooled file that is never committed
// leaves nothing behind, except the hidden file of a process that ends
// without running destructors (RemoveSpoolLeftovers removes it). A spool
// file holds an exclusive flock while it lives. An empty folder name means
// the working directory ("."). The folder is opened lazily, at the first byte
// or at commit, so an empty part costs nothing. One owner; not for concurrent
// use.
//
// An unnamed file is given its hidden name by linkat(AT_EMPTY_PATH) where the
// kernel permits it (Linux 6.10 and later for the file's opener; before that
// only with CAP_DAC_READ_SEARCH), else through /proc/self/fd; where neither
// works (an older kernel without /proc), uploads use hidden named files from
// the start. That is decided once per process, at the first upload into a
// file system that has O_TMPFILE.
#ifndef PLATFORM_FORM_SPOOL_H_
#define PLATFORM_FORM_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/fd.h"

namespace forms {

// True for the names SpooledFile gives its hidden files: ".upload-" and 16
// lower-case hexadecimal digits.
bool IsSpoolName(std::string_view name);

// Removes from `folder` the hidden files (IsSpoolName) that ended processes
// left there: a file still locked by its writer (a running process) stays,
// and so does every other entry. Then removes the folder if it is empty. A
// missing folder is no error.
void RemoveSpoolLeftovers(const std::string& folder);

class SpooledFile {
 public:
  // The most bytes it holds in memory before writing them out, from its
  // first byte until Finish.
  static constexpr size_t kBufferBytes = 256 * 1024;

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
  files::Fd fd_;
  std::string hiddenPath_;  // the hidden name, once the file has one
  std::vector<char> buffer_;
  uint64_t size_ = 0;
  int error_ = 0;
  bool committed_ = false;
  bool holdsFolder_ = false;  // counted among the spool folder's files
};

}  // namespace forms

#endif  // PLATFORM_FORM_SPOOL_H_
