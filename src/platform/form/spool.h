// The upload spool: an upload's bytes on their way to a file in a folder.
//
// SpoolFolder is the folder uploads are stored in (the save folder) and the
// hidden folder inside it they arrive in; one per destination, owned by its
// user and passed to every SpooledFile. A SpooledFile's bytes go into an
// unnamed temporary file in the hidden folder (O_TMPFILE; a hidden name, see
// spool_names.h, where the file system lacks it) and become visible under
// their final name by one rename in CommitAs. The hidden folder is made
// (mode 0700) at the first byte if missing and removed when the last spool
// file in it is gone; it may also be the folder itself (an empty name). A
// spooled file that is never committed leaves nothing behind, except the
// hidden file of a process that ends without running destructors
// (RemoveSpoolLeftovers removes it). A spool file holds an exclusive flock
// while it lives.
//
// Stored means on the disk: the bytes are written behind as they arrive
// (files::WriteBehind, a few MiB left unwritten), flushed before they take
// their name, and the folder is flushed after the rename; CommitAs returns
// only then. A failed flush is a failed store.
//
// An unnamed file is given its hidden name by linkat(AT_EMPTY_PATH) where the
// kernel permits it (Linux 6.10 and later for the file's opener; before that
// only with CAP_DAC_READ_SEARCH), else through /proc/self/fd; where neither
// works (an older kernel without /proc), uploads use hidden named files from
// the start. A SpoolFolder decides that once, at the first upload into a
// file system that has O_TMPFILE.
//
// An upload goes to the folder its path names: the folder is opened by its
// path at the upload's first byte and held (with the hidden folder) only
// until the upload is stored or dropped, and opened by its path again to
// store it. A folder moved away or removed meanwhile is a failed store
// (StoreFailure, DiskError::kFolderGone), never a file stored elsewhere; a
// folder made again at the path gets the file. Between uploads nothing of the
// folder is held open, so its disk can be unmounted.
//
// A hidden folder that cannot be used (a file of its name, a folder a full
// disk left half made, one without access) is removed or set aside and made
// again at the next upload, when no other upload is using it.
#ifndef PLATFORM_FORM_SPOOL_H_
#define PLATFORM_FORM_SPOOL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/disk_error.h"
#include "platform/files/fd.h"
#include "platform/files/flush.h"

namespace forms {

// Removes from `folder` the hidden files (spool_names.h: IsSpoolName) that ended processes
// left there: a file still locked by its writer (a running process) stays,
// and so does every other entry. Then removes the folder if it is empty. A
// missing folder is no error.
void RemoveSpoolLeftovers(const std::string& folder);

// How a SpoolFolder gives unnamed files their hidden names (spool.cc).
enum class SpoolLinkWay : int;

// The step of a store that failed.
enum class StoreStep {
  kWrite,        // the spool file could not be made or written
  kFlushData,    // its data could not be flushed (or written behind)
  kName,         // it could not take its name
  kFlushFolder,  // named, but the folder's entries could not be flushed
};

// A store that failed at `step` with the errno code(), for the reason
// `cause` (what the failing call says of the disk). Before kFlushFolder
// nothing is left behind and any file of the name is untouched; at
// kFlushFolder the file has its name and its data is on the disk, but the
// name may not survive a power cut.
class StoreFailure : public std::system_error {
 public:
  StoreFailure(StoreStep step, int err, files::DiskError cause);
  StoreStep step() const { return step_; }
  files::DiskError cause() const { return cause_; }

 private:
  StoreStep step_;
  files::DiskError cause_;
};

// What a successful store could not do: 0, or the errno of a folder flush
// its file system cannot make (files::CannotFlushFolders); the file is
// stored as well as that file system allows.
struct Stored {
  int folderNotFlushed = 0;
};

class SpoolFolder {
 public:
  // `folder`: where files take their names (empty: the working directory);
  // `hiddenName`: the folder inside it where they arrive, or empty for
  // `folder` itself. The mode of new files (0666 less the umask) is read
  // here: make it before any worker runs. Nothing is opened here.
  SpoolFolder(std::string folder, std::string hiddenName);
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  // The hidden folder's path.
  const std::string& hiddenPath() const { return hiddenPath_; }
  // RemoveSpoolLeftovers on the hidden folder.
  void RemoveLeftovers() const;

 private:
  friend class SpooledFile;

  // The folder its path names now, open; invalid with `err` set when none.
  files::Fd Open(int& err) const;
  // Counts a spool file in the folder open on `dir`, making the hidden
  // folder when missing. 0, or the errno of the hidden folder's making.
  int Hold(int dir);
  // Makes the hidden folder again when the only spool file counted cannot
  // use the one there. 0, or why not (EAGAIN: others use it).
  int Renew(int dir);
  void Release(int dir);
  // Removes what is at the hidden folder's name, or renames it aside.
  void SetAside(int dir);
  SpoolLinkWay DecideLinkWay(int dir);

  std::string folder_;
  std::string hiddenName_;
  std::string hiddenPath_;
  mode_t fileMode_;
  std::mutex mutex_;
  int files_ = 0;       // spool files counted
  bool made_ = false;   // the hidden folder was made by this object
  SpoolLinkWay way_{};  // unknown until decided
};

class SpooledFile {
 public:
  // The most bytes it holds in memory before writing them out, from its
  // first byte until Finish.
  static constexpr size_t kBufferBytes = 256 * 1024;

  // Spools into `folder`, which must outlive it.
  explicit SpooledFile(SpoolFolder& folder);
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
  // Stores the bytes as `name` in the folder, replacing any file there:
  // flushes them, renames them once, flushes the folder. Throws
  // StoreFailure when that cannot be done (or an earlier write failed).
  Stored CommitAs(const std::string& name);

 private:
  bool Open();
  int Create();
  static bool Unusable(int err);
  bool Write(const char* data, size_t size);
  bool Flush();
  void Fail(int err, StoreStep step = StoreStep::kWrite,
            files::DiskError cause = files::DiskError::kOther);
  void GiveHiddenName();
  files::DiskError RenameError(int err, int target) const;
  void Discard();

  SpoolFolder& folder_;
  files::Fd dir_;      // the folder, from the first byte until stored or dropped
  bool held_ = false;  // counted in folder_
  files::Fd fd_;
  std::string hiddenName_;  // relative to the folder, once the file has one
  std::vector<char> buffer_;
  files::WriteBehind writeBehind_;
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  int error_ = 0;
  StoreStep errorStep_ = StoreStep::kWrite;
  files::DiskError errorCause_ = files::DiskError::kOther;
  bool committed_ = false;
};

}  // namespace forms

#endif  // PLATFORM_FORM_SPOOL_H_
