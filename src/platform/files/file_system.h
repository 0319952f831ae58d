// File-system calls the layers above share: creating folders, the working
// directory, reading a whole file and writing all of a buffer.
//
// Every function is stateless and safe to call from many workers at once.
// Failures are values carrying the system's error text, never exceptions.
#ifndef PLATFORM_FILES_FILE_SYSTEM_H_
#define PLATFORM_FILES_FILE_SYSTEM_H_

#include <optional>
#include <string>
#include <string_view>

namespace files {

// Creates `folder` with every missing parent; an existing folder is fine.
// Returns "" on success, else the system's error text (a file in the way
// gives "Not a directory"; an empty `folder` is an error too).
std::string MakeFolders(const std::string& folder);

// The working directory as an absolute path, or nullopt with `error` set to
// the system's error text.
std::optional<std::string> WorkingDirectory(std::string& error);

// A whole read: the bytes, or nullopt with `error` set to the name of what was
// read, ": " and the system's error text.
struct ReadResult {
  std::optional<std::string> content;
  std::string error;
};

// Everything readable from `fd` up to its end; `name` only labels the error.
// The descriptor stays open.
ReadResult ReadAll(int fd, const std::string& name);

// The whole regular file at `path`. It is opened non-blocking and checked to
// be a regular file, so a FIFO or a device in its place is an error (": not a
// regular file"), never a wait or an endless read.
ReadResult ReadFile(const std::string& path);

// Writes all of `bytes` to `fd`, resuming after partial writes and
// interruptions. False when a write fails (errno tells why) or writes
// nothing.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace files

#endif  // PLATFORM_FILES_FILE_SYSTEM_H_
