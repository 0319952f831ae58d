// The sharing-folder listing: RecursiveGetFiles and BuildEntries.
//
// The walk reads each folder through a descriptor opened relative to its
// parent, takes entry types from readdir where the file system gives them,
// and examines an entry (fstatat) only when its type is not known, when it is
// a symbolic link (to leave out links to folders), or when the order needs
// modification times. The walk keeps its stack on the heap and only the
// deepest few folders of it open (TreeWalk below), so any depth lists with
// little of the thread's stack and a few descriptors; a folder that cannot be
// opened contributes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <string_view>

#include "platform/files/path.h"
#include "platform/text/utf8.h"
#include "utils/utils.h"

namespace {

constexpr char kInvalidPathMessage[] =
    "\x1b[31m* 无效路径\x1b[0m: 1. 路径不存在; 2. 路径分割符存在问题";
constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// The paths found so far and, when the order needs them, their times.
struct Walk {
  bool wantTimes = false;
  std::vector<std::string> paths;
  std::vector<timespec> times;           // parallel to paths when wantTimes
  std::size_t firstTimeless = kNoIndex;  // the first path whose time is unknown
};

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

void AddFile(Walk& walk, std::string path, const Examined& examined) {
  if (walk.wantTimes) {
    if (!examined.hasTime && walk.firstTimeless == kNoIndex) {
      walk.firstTimeless = walk.paths.size();
    }
    walk.times.push_back(examined.mtime);
  }
  walk.paths.push_back(std::move(path));
}

// Reads every entry of `dir`: files go to `walk`, sub-folder names to
// `folders`. When the entries cannot be read to the end, whatever this folder
// added is taken back and false is returned.
bool ReadFolder(DIR* dir, const std::string& path, Walk& walk, std::vector<std::string>& folders) {
  const std::size_t mark = walk.paths.size();
  const int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (IsDotOrDotDot(entry->d_name)) continue;
    const Examined examined = Examine(dirFd, *entry, walk.wantTimes);
    if (examined.kind == Kind::kFolder) folders.emplace_back(entry->d_name);
    if (examined.kind == Kind::kFile) AddFile(walk, files::Join(path, entry->d_name), examined);
  }
  if (errno == 0) return true;
  walk.paths.resize(mark);
  if (walk.wantTimes) walk.times.resize(mark);
  if (walk.firstTimeless != kNoIndex && walk.firstTimeless >= mark) walk.firstTimeless = kNoIndex;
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

// The depth-first walk, its stack on the heap: a folder's own files first,
// then each sub-folder completely, in the order readdir gave them, at any
// depth and with little of the thread's stack.
//
// Only the deepest kOpenLevels folders of the stack stay open. A shallower
// one is closed (its device and inode noted) and, when the walk climbs back
// to it, opened again through ".." from the level below, and used only if it
// is still the same folder; if it is not (the tree was moved meanwhile) the
// walk ends with what it has listed. So a walk holds a few descriptors
// whatever the depth, and paths longer than PATH_MAX are listed like others.
class TreeWalk {
 public:
  TreeWalk(std::string top, Walk& walk) : path_(std::move(top)), walk_(walk) {}

  // Leaves out the folder `folder` names (its own contents are not listed)
  // when it exists.
  void LeaveOut(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    leftOut_ = true;
    leftOutDevice_ = st.st_dev;
    leftOutInode_ = st.st_ino;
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
      const int child = ::openat(::dirfd(level.dir.get()), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      if (name == kSpoolFolderName && IsLeftOut(child)) {
        ::close(child);
        continue;
      }
      path_.resize(level.pathLength);
      path_ = files::Join(path_, name);
      Enter(child);
    }
  }

 private:
  static constexpr std::size_t kOpenLevels = 8;

  // Reads the folder open on `fd`, whose path is path_; keeps it on the stack
  // when it has sub-folders.
  void Enter(int fd) {
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return;
    }
    Level level;
    if (!ReadFolder(dir.get(), path_, walk_, level.folders) || level.folders.empty()) return;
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

  bool IsLeftOut(int fd) const {
    struct stat st;
    return leftOut_ && ::fstat(fd, &st) == 0 && st.st_dev == leftOutDevice_ &&
           st.st_ino == leftOutInode_;
  }

  bool leftOut_ = false;
  dev_t leftOutDevice_ = 0;
  ino_t leftOutInode_ = 0;
  std::string path_;  // the path of the folder being read
  Walk& walk_;
  std::vector<Level> levels_;
  std::size_t firstOpen_ = 0;  // levels from here to the top of the stack are open
};

bool NewerThan(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
  return a.tv_nsec > b.tv_nsec;
}

// The paths newest first; equal times keep their walk order.
std::vector<std::string> SortNewestFirst(Walk& walk) {
  if (walk.firstTimeless != kNoIndex) {
    throw ListingError("cannot read the modification time of " + walk.paths[walk.firstTimeless]);
  }
  std::vector<std::size_t> order(walk.paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&walk](std::size_t a, std::size_t b) {
    return NewerThan(walk.times[a], walk.times[b]);
  });
  std::vector<std::string> sorted;
  sorted.reserve(order.size());
  for (std::size_t index : order) sorted.push_back(std::move(walk.paths[index]));
  return sorted;
}

// The bytes a link carries percent-encoded besides those that are not UTF-8:
// "%", "#" and "?", which would start an escape, a fragment or a query; the
// space and the control characters, which a browser drops from an address
// (tab, CR, LF) or trims from its end.
std::string_view LinkEscapedBytes() {
  static const std::string bytes = [] {
    std::string list = "%#? \x7f";
    for (char c = 1; c < 0x20; ++c) list += c;
    return list;
  }();
  return bytes;
}

// The entry for a path relative to the sharing folder. The link must lead
// back to the file as a browser resolves it, so the bytes above are
// percent-encoded in it; the shown name keeps them as they are and shows bad
// bytes as U+FFFD.
Entry MakeEntry(const std::string& remainder) {
  static constexpr std::string_view kLinkPrefix = "/files/";
  const bool valid = text::IsValidUtf8(remainder);
  std::string link;
  link.reserve(kLinkPrefix.size() + remainder.size());
  link += kLinkPrefix;
  if (valid && remainder.find_first_of(LinkEscapedBytes()) == std::string::npos) {
    link += remainder;
  } else {
    link += text::PercentEncodeInvalidUtf8(remainder, LinkEscapedBytes());
  }
  std::string shown;
  shown.reserve(1 + remainder.size());
  shown += '/';
  if (valid) {
    shown += remainder;
  } else {
    shown += text::ReplaceInvalidUtf8(remainder);
  }
  return {std::move(link), std::move(shown)};
}

}  // namespace

std::vector<std::string> UTILS::RecursiveGetFiles(const std::string& directory,
                                                  const std::string& s, System& system) {
  struct stat top;
  if (::stat(directory.c_str(), &top) != 0) system.ConsoleStop(kInvalidPathMessage);
  Walk walk;
  walk.wantTimes = directory == s;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    TreeWalk tree(directory, walk);
    tree.LeaveOut(files::Join(s, kSpoolFolderName));
    tree.Run(fd);
  }
  if (!walk.wantTimes) return std::move(walk.paths);
  return SortNewestFirst(walk);
}

std::vector<Entry> UTILS::BuildEntries(const std::vector<std::string>& paths,
                                       const std::string& directory) {
  std::vector<Entry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string_view rest(path);
    rest.remove_prefix(std::min(directory.size(), rest.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    entries.push_back(MakeEntry(SlashBackslash(std::string(rest))));
  }
  return entries;
}
