// The sharing-folder listing: RecursiveGetFiles and BuildEntries.
//
// The walk reads each folder through a descriptor opened relative to its
// parent, takes entry types from readdir where the file system gives them,
// and examines an entry (fstatat) only when its type is not known, when it is
// a symbolic link (to leave out links to folders), or when the order needs
// modification times. One descriptor stays open per level of the folder
// being visited; a folder that cannot be opened, for that or any other
// reason, contributes nothing.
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

// Lists the folder open on `fd` (taking ownership of it): its own files
// first, then each sub-folder completely, in the order readdir gave them.
void VisitFolder(int fd, const std::string& path, Walk& walk) {
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> folders;
  if (!ReadFolder(dir.get(), path, walk, folders)) return;
  for (const std::string& name : folders) {
    const int child =
        ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) VisitFolder(child, files::Join(path, name), walk);
  }
}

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

// The entry for a path relative to the sharing folder. The link must lead
// back to the file, so in it the bytes that are not UTF-8 and the characters
// that would end the URL path or start an escape ("%", "#", "?") are
// percent-encoded; the shown name keeps those characters and shows bad bytes
// as U+FFFD.
Entry MakeEntry(const std::string& remainder) {
  static constexpr std::string_view kLinkPrefix = "/files/";
  const bool valid = text::IsValidUtf8(remainder);
  std::string link;
  link.reserve(kLinkPrefix.size() + remainder.size());
  link += kLinkPrefix;
  if (valid && remainder.find_first_of("%#?") == std::string::npos) {
    link += remainder;
  } else {
    link += text::PercentEncodeInvalidUtf8(remainder, "%#?");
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
  if (fd >= 0) VisitFolder(fd, directory, walk);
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
