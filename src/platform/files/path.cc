#include "platform/files/path.h"

namespace files {

std::string Join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!folder.empty() && !name.empty() && folder.back() != '/') path += '/';
  path += name;
  return path;
}

std::string BaseName(std::string_view path, std::string_view separators) {
  const size_t last = path.find_last_of(separators);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace files
