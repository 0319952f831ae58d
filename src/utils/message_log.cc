// The message log's time stamps and its append.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files/flush.h"
#include "utils/utils.h"

namespace {

constexpr char kSeparator[] = "  -->  ";

std::string ErrorText(int error) { return std::generic_category().message(error); }

// One write of all of `record`; the number of bytes written, or -1.
ssize_t WriteOnce(int fd, const std::string& record) {
  ssize_t written;
  do {
    written = ::write(fd, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  return written;
}

}  // namespace

std::string UTILS::FormatTime(const timespec& when) {
  const time_t seconds = when.tv_sec;
  struct tm local {};
  // localtime_r fails only for years beyond the range of int; the stamp is
  // then made from the zeroed fields instead of failing the record.
  ::localtime_r(&seconds, &local);
  char stamp[64];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  long millis = when.tv_nsec / 1000000;
  millis = millis < 0 ? 0 : (millis > 999 ? 999 : millis);
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%03ld", millis);
  return std::string(stamp, length) + suffix;
}

std::string UTILS::GetTime(System& system) { return FormatTime(system.Now()); }

std::string UTILS::MessageRecord(const std::string& ip, const std::string& currentTime,
                                 const std::string& text) {
  std::string record;
  record.reserve(currentTime.size() + ip.size() + text.size() + 2 * sizeof kSeparator);
  record += currentTime;
  record += kSeparator;
  record += ip;
  record += kSeparator;
  record += text;
  record += '\n';
  return record;
}

// Appending a record. With O_APPEND each write lands whole at the end of the
// file, so records of concurrent writers never mix. Each append holds an
// exclusive flock on the log from before it measures the file until it
// closes it, so among this program's writers (threads, each with its own open
// file, and other processes) the size measured is where the record lands, and
// a short write is cut back to that size without touching another record.
namespace {

// Takes an exclusive flock on `fd`; closing `fd` releases it. False where the
// file system refuses locks: the append then goes on unlocked and a short
// write is only reported, since cutting back could cut another record.
bool LockLog(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Reserves room for `size` more bytes at the end of a regular file, so that
// a full disk refuses the record before any of it is written. File systems
// without the call, and logs that are no regular file (a link to /dev/null, a
// FIFO another program reads), are written to directly.
int ReserveRoom(int fd, const struct stat& st, size_t size) {
  if (!S_ISREG(st.st_mode)) return 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(size)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// After a short write, with the lock held: cut the part-record off again. The
// size check only guards against a writer that takes no lock (another
// program); what it appended after ours is left alone.
void TakeBack(int fd, off_t start, ssize_t written) {
  struct stat st;
  if (written > 0 && ::fstat(fd, &st) == 0 && st.st_size == start + written) {
    if (::ftruncate(fd, start) != 0) return;
  }
}

// The log open for appending, and whether this open made it.
struct OpenedLog {
  int fd = -1;
  bool created = false;
};

OpenedLog OpenLog(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  OpenedLog log;
  log.fd = ::open(path.c_str(), flags);
  if (log.fd < 0 && errno == ENOENT) {
    log.fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    log.created = log.fd >= 0;
    // Made by another writer in between: append to theirs.
    if (log.fd < 0 && errno == EEXIST) log.fd = ::open(path.c_str(), flags);
  }
  return log;
}

// Puts a whole record on the disk before it is confirmed: the log's data,
// and for a log this append made, its name in its folder (unless that file
// system cannot flush folders). Logs that are no regular file are not
// flushed. 0, or the errno of the failed flush.
int FlushRecord(int fd, const struct stat& st, bool created, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return 0;
  if (int err = files::FlushData(fd)) return err;
  if (!created) return 0;
  const int err = files::FlushFolderAt(files::ParentFolder(path));
  return files::CannotFlushFolders(err) ? 0 : err;
}

}  // namespace

void UTILS::SaveMessage(const std::string& path, const std::string& ip,
                        const std::string& currentTime, const std::string& text) {
  const std::string record = MessageRecord(ip, currentTime, text);
  const OpenedLog log = OpenLog(path);
  const int fd = log.fd;
  if (fd < 0) {
    const int err = errno;
    throw MessageLogError("cannot open " + path + ": " + ErrorText(err), err);
  }
  const bool locked = LockLog(fd);
  struct stat st;
  const off_t start = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  if (int err = start < 0 ? errno : ReserveRoom(fd, st, record.size())) {
    ::close(fd);
    throw MessageLogError("cannot write " + path + ": " + ErrorText(err), err);
  }
  const ssize_t written = WriteOnce(fd, record);
  const int writeError = errno;
  const bool whole = written >= 0 && static_cast<std::size_t>(written) == record.size();
  // A record not on the disk is no record: taken back as a short one is.
  const int flushError = whole ? FlushRecord(fd, st, log.created, path) : 0;
  if (locked && written >= 0 && (!whole || flushError != 0)) TakeBack(fd, start, written);
  const bool closed = ::close(fd) == 0;
  if (written < 0) {
    throw MessageLogError("cannot write " + path + ": " + ErrorText(writeError), writeError);
  }
  if (!whole) throw MessageLogError("short write to " + path, 0);
  if (flushError != 0) {
    throw MessageLogError("cannot flush " + path + " to the disk: " + ErrorText(flushError),
                          flushError);
  }
  if (!closed) {
    const int err = errno;
    throw MessageLogError("cannot close " + path + ": " + ErrorText(err), err);
  }
}
