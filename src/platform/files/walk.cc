#include "platform/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/path.h"

namespace files {
namespace {

enum class Kind { kFile, kFolder, kSkipped };

struct Examined {
  Kind kind = Kind::kFile;
  bool hasTime = false;
  timespec mtime{};
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A symbolic link seen from its target: folders are left out, anything else
// (a broken link included) is a file.
Examined ExamineLink(int dirFd, const char* name) {
  struct stat target;
  if (::fstatat(dirFd, name, &target, 0) != 0) return {};
  if (S_ISDIR(target.st_mode)) return {Kind::kSkipped};
  return {Kind::kFile, true, target.st_mtim};
}

// An entry whose type readdir did not give.
Examined ExamineUnknown(int dirFd, const char* name) {
  struct stat own;
  if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(own.st_mode)) return ExamineLink(dirFd, name);
  if (S_ISDIR(own.st_mode)) return {Kind::kFolder};
  return {Kind::kFile, true, own.st_mtim};
}

Examined Examine(int dirFd, const dirent& entry, bool wantTime) {
  switch (entry.d_type) {
    case DT_DIR:
      return {Kind::kFolder};
    case DT_LNK:
      return ExamineLink(dirFd, entry.d_name);
    case DT_UNKNOWN:
      return ExamineUnknown(dirFd, entry.d_name);
    default: {
      struct stat own;
      if (!wantTime || ::fstatat(dirFd, entry.d_name, &own, 0) != 0) return {};
      return {Kind::kFile, true, own.st_mtim};
    }
  }
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void AddFile(FoundFiles& found, bool times, std::string path, const Examined& examined) {
  if (times) {
    if (!examined.hasTime && !found.firstTimeless) found.firstTimeless = found.paths.size();
    found.times.push_back(examined.mtime);
  }
  found.paths.push_back(std::move(path));
}

// Reads every entry of `dir`: files go to `found`, sub-folder names to
// `folders`. When the entries cannot be read to the end, whatever this folder
// added is taken back and false is returned.
bool ReadFolder(DIR* dir, const std::string& path, bool times, FoundFiles& found,
                std::vector<std::string>& folders) {
  const std::size_t mark = found.paths.size();
  const int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (IsDotOrDotDot(entry->d_name)) continue;
    const Examined examined = Examine(dirFd, *entry, times);
    if (examined.kind == Kind::kFolder) folders.emplace_back(entry->d_name);
    if (examined.kind == Kind::kFile) AddFile(found, times, Join(path, entry->d_name), examined);
  }
  if (errno == 0) return true;
  found.paths.resize(mark);
  if (times) found.times.resize(mark);
  if (found.firstTimeless && *found.firstTimeless >= mark) found.firstTimeless.reset();
  folders.clear();
  return false;
}

// One folder of the walk whose sub-folders are still to be visited.
struct Level {
  DirHandle dir;                     // open while the level is among the deepest
  dev_t device = 0;                  // recorded when the folder is closed early,
  ino_t inode = 0;                   // to recognise it on the way back up
  std::size_t pathLength = 0;        // its path is the walk's path text cut here
  std::vector<std::string> folders;  // its sub-folders, in readdir order
  std::size_t next = 0;              // the first sub-folder not yet visited
};

// The depth-first walk, its stack on the heap.
//
// Only the deepest kOpenLevels folders of the stack stay open. A shallower
// one is closed (its device and inode noted) and, when the walk climbs back
// to it, opened again through ".." from the level below, and used only if it
// is still the same folder; if it is not (the tree was moved meanwhile) the
// walk ends with what it has found.
class TreeWalk {
 public:
  TreeWalk(std::string top, const WalkOptions& options, FoundFiles& found)
      : path_(std::move(top)), times_(options.times), found_(found) {
    LeaveOut(options.leaveOutParent, options.leaveOutName);
  }

  // Walks the folder open on `fd` (taking ownership of it).
  void Run(int fd) {
    Enter(fd);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.folders.size()) {
        Leave();
        continue;
      }
      const std::string& name = level.folders[level.next++];
      if (name == leftOutName_ && IsLeftOutParent(::dirfd(level.dir.get()))) continue;
      const int child = ::openat(::dirfd(level.dir.get()), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      path_.resize(level.pathLength);
      path_ = Join(path_, name);
      Enter(child);
    }
  }

 private:
  static constexpr std::size_t kOpenLevels = 8;

  void LeaveOut(const std::string& parent, const std::string& name) {
    struct stat st;
    if (name.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    leftOutName_ = name;
    parentDevice_ = st.st_dev;
    parentInode_ = st.st_ino;
  }

  // Reads the folder open on `fd`, whose path is path_; keeps it on the stack
  // when it has sub-folders.
  void Enter(int fd) {
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return;
    }
    Level level;
    if (!ReadFolder(dir.get(), path_, times_, found_, level.folders) || level.folders.empty()) {
      return;
    }
    level.dir = std::move(dir);
    level.pathLength = path_.size();
    levels_.push_back(std::move(level));
    if (levels_.size() - firstOpen_ > kOpenLevels) CloseEarly(levels_[firstOpen_++]);
  }

  static void CloseEarly(Level& level) {
    struct stat st;
    if (::fstat(::dirfd(level.dir.get()), &st) == 0) {
      level.device = st.st_dev;
      level.inode = st.st_ino;
    }
    level.dir.reset();
  }

  // Done with the deepest level: back to its parent, opened again when it
  // was closed early.
  void Leave() {
    const std::size_t depth = levels_.size() - 1;
    if (depth > 0 && depth == firstOpen_ && !Reopen(levels_[depth - 1], levels_[depth])) {
      levels_.clear();
      return;
    }
    if (depth > 0 && depth == firstOpen_) --firstOpen_;
    levels_.pop_back();
  }

  static bool Reopen(Level& parent, const Level& child) {
    const int fd = ::openat(::dirfd(child.dir.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != parent.device || st.st_ino != parent.inode) {
      return false;
    }
    parent.dir = std::move(dir);
    return true;
  }

  bool IsLeftOutParent(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == parentDevice_ && st.st_ino == parentInode_;
  }

  std::string leftOutName_;  // "" when nothing is left out
  dev_t parentDevice_ = 0;   // the folder it is left out of
  ino_t parentInode_ = 0;
  std::string path_;  // the path of the folder being read
  const bool times_;
  FoundFiles& found_;
  std::vector<Level> levels_;
  std::size_t firstOpen_ = 0;  // levels from here to the top of the stack are open
};

}  // namespace

FoundFiles WalkFiles(const std::string& top, const WalkOptions& options) {
  FoundFiles found;
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  TreeWalk(top, options, found).Run(fd);
  return found;
}

}  // namespace files
