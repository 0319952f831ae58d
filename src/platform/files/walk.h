// A walk of a folder tree that finds every entry that is not a folder:
// depth first, a folder's own entries before its sub-folders, each in the
// order the system gives them (readdir, unsorted), each sub-folder completely
// before the next.
//
// Symbolic links to folders are neither entered nor found; any other link (a
// broken one too) is found as a file. A folder that cannot be opened
// contributes nothing; a folder whose entries cannot be read to the end is
// dropped whole (its files, and its sub-folders are not visited).
//
// The walk reads each folder through a descriptor opened relative to its
// parent, takes entry types from readdir where the file system gives them,
// and examines an entry (fstatat) only when its type is not known, when it is
// a symbolic link, or when times are asked for. It keeps its stack on the
// heap and only the deepest few folders of it open, so any depth is walked
// with little of the thread's stack and a few descriptors, and paths longer
// than PATH_MAX are found like others.
//
// Stateless; walks on many threads at once share nothing.
#ifndef PLATFORM_FILES_WALK_H_
#define PLATFORM_FILES_WALK_H_

#include <time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace files {

struct WalkOptions {
  // Read each file's modification time (a link's: its target's).
  bool times = false;
  // A folder left out with all it holds, wherever the walk meets it: the
  // one named `leaveOutName` inside the folder `leaveOutParent` (the same
  // folder, device and inode, as that path named when the walk began),
  // whenever it was made. An empty name, or a parent that is not a folder:
  // none.
  std::string leaveOutParent;
  std::string leaveOutName;
};

// What a walk found, in walk order.
struct FoundFiles {
  // Each the path of its folder joined to its name (Join, path.h), the
  // top's path as given first.
  std::vector<std::string> paths;
  // With times asked for: each path's modification time (parallel to
  // paths), and the index of the first whose time could not be read (a
  // broken link, a file gone meanwhile).
  std::vector<timespec> times;
  std::optional<std::size_t> firstTimeless;
};

// Walks the folder `top`. A `top` that cannot be opened as a folder (a
// plain file, nothing) finds nothing.
FoundFiles WalkFiles(const std::string& top, const WalkOptions& options = {});

}  // namespace files

#endif  // PLATFORM_FILES_WALK_H_
