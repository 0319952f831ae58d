#include "server/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/text/percent.h"

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string MakeFolders(const std::string& folder) {
  if (folder.empty()) return std::strerror(ENOENT);
  // Create each prefix that ends before a "/", then the folder itself.
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return std::strerror(errno);
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  return "";
}

std::string BaseName(const std::string& name) {
  size_t last = name.find_last_of("/\\");
  return last == std::string::npos ? name : name.substr(last + 1);
}

std::string PercentEncodeSegment(const std::string& name) {
  return text::PercentEncode(name, "-._~");
}
