// What a test can ask of this process's open descriptors.
#ifndef TESTS_UNIT_SUPPORT_DESCRIPTORS_H_
#define TESTS_UNIT_SUPPORT_DESCRIPTORS_H_

#include <dirent.h>
#include <unistd.h>

#include <string>

// How many descriptors of this process are open on something under `folder`
// (a path that begins with it and a "/"), or on `folder` itself; -1 when
// /proc cannot be read.
inline int DescriptorsUnder(const std::string& folder) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size <= 0) continue;
    const std::string path(target, static_cast<size_t>(size));
    if (path == folder || path.rfind(folder + "/", 0) == 0) ++count;
  }
  ::closedir(fds);
  return count;
}

#endif  // TESTS_UNIT_SUPPORT_DESCRIPTORS_H_
