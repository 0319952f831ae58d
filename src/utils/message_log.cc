// The message log's time stamps and its append.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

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

// With O_APPEND each write lands whole at the end of the file, so records of
// concurrent writers (threads or processes) never mix. A short write is only
// reported: cutting the file back could remove another writer's record.
void UTILS::SaveMessage(const std::string& path, const std::string& ip,
                        const std::string& currentTime, const std::string& text) {
  const std::string record = MessageRecord(ip, currentTime, text);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw MessageLogError("cannot open " + path + ": " + ErrorText(errno));
  const ssize_t written = WriteOnce(fd, record);
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (written < 0) throw MessageLogError("cannot write " + path + ": " + ErrorText(writeError));
  if (static_cast<std::size_t>(written) != record.size()) {
    throw MessageLogError("short write to " + path);
  }
  if (!closed) throw MessageLogError("cannot close " + path + ": " + ErrorText(errno));
}
