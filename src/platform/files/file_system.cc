/*
 * Wraps system calls so that failures come back as values. ReadFile opens and checks a path, then
 * hands the descriptor to ReadAll, which collects bytes until the end; both build their errors
 * through Failed and ErrorText. WriteAll leaves errno for its caller to read.
 */
#include "platform/files/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace files {
namespace {

ReadResult Failed(const std::string& name, const std::string& why) {
  return {std::nullopt, name + ": " + why};
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

std::string MakeFolders(const std::string& folder) {
  if (folder.empty()) return ErrorText(ENOENT);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error.message();
  // An existing file of that name is no folder.
  if (!std::filesystem::is_directory(folder, error)) {
    // No error here means the path exists but is something other than a folder.
    return error ? error.message() : ErrorText(ENOTDIR);
  }
  return "";
}

std::optional<std::string> WorkingDirectory(std::string& error) {
  std::error_code code;
  std::filesystem::path path = std::filesystem::current_path(code);
  if (code) {
    error = code.message();
    return std::nullopt;
  }
  return path.string();
}

ReadResult ReadAll(int fd, const std::string& name) {
  std::string content;
  char buffer[65536];
  for (;;) {
    // A read may return less than the buffer holds, so only 0 counts as the end.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return {std::move(content), ""};
    if (got < 0 && errno == EINTR) continue;
    // What was read so far is dropped: a caller never gets part of a file as its content.
    if (got < 0) return Failed(name, ErrorText(errno));
    content.append(buffer, static_cast<size_t>(got));
  }
}

ReadResult ReadFile(const std::string& path) {
  // Opening a FIFO that has no writer would otherwise block. The check below uses the descriptor,
  // so it judges the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failed(path, ErrorText(errno));
  struct stat st {};
  ReadResult result;
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may change errno.
    result = Failed(path, ErrorText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = Failed(path, "not a regular file");
  } else {
    result = ReadAll(fd, path);
  }
  ::close(fd);
  return result;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    // If 4 of 10 bytes were written, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace files
