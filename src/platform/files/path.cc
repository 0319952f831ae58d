/*
 * Handles paths as plain text and normalises nothing: joining "a" and "/b" gives "a//b", as only
 * the end of the first text is checked for a slash.
 */
#include "platform/files/path.h"

namespace files {

std::string Join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  AppendJoined(path, name);
  return path;
}

void AppendJoined(std::string& path, std::string_view name) {
  if (!path.empty() && !name.empty() && path.back() != '/') path += '/';
  path += name;
}

std::string BaseName(std::string_view path, std::string_view separators) {
  const size_t last = path.find_last_of(separators);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace files
