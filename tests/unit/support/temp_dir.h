// A temporary folder for one test, removed with everything in it afterwards.
#ifndef TESTS_UNIT_TEMP_DIR_H_
#define TESTS_UNIT_TEMP_DIR_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Removes the files of the folder open on `fd` and returns the name of one of
// its sub-folders, or "" when it has none left.
inline std::string RemoveFilesAndFindFolder(int fd) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return "";
  std::string folder;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folder = name;
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(dir);
  return folder;
}

// Removes `path` with everything in it, at any depth: it steps down by name
// and back up through "..", so paths longer than PATH_MAX are no obstacle and
// only two descriptors are open at a time. Stops where a folder cannot be
// entered or removed (what is left is left).
inline void RemoveTree(const std::string& path) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFolder);
  if (fd < 0) return;
  std::vector<std::string> entered;  // the folders stepped into below `path`
  for (;;) {
    const std::string folder = RemoveFilesAndFindFolder(fd);
    const int child = folder.empty() ? -1 : ::openat(fd, folder.c_str(), kFolder);
    if (child >= 0) {
      ::close(fd);
      fd = child;
      entered.push_back(folder);
      continue;
    }
    if (!folder.empty() || entered.empty()) break;
    const int parent = ::openat(fd, "..", kFolder);
    ::close(fd);
    fd = parent;
    if (fd < 0 || ::unlinkat(fd, entered.back().c_str(), AT_REMOVEDIR) != 0) break;
    entered.pop_back();
  }
  if (fd >= 0) ::close(fd);
  ::rmdir(path.c_str());
}

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // In `parent` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "lanpass-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern.c_str() : "";
  }
  ~TempDir() {
    RemoveTree(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Sub(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Sub(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The names of `folder` in the order readdir gives them, "." and ".." left
// out; none when the folder cannot be read.
inline std::vector<std::string> ReaddirNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

#endif  // TESTS_UNIT_TEMP_DIR_H_
