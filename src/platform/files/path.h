// Path texts: joining a folder and a name, and the last component of a path.
//
// Text only: nothing here touches the file system. Every function is
// stateless and safe to call from many workers at once.
#ifndef PLATFORM_FILES_PATH_H_
#define PLATFORM_FILES_PATH_H_

#include <string>
#include <string_view>

namespace files {

// `folder` and `name` with one "/" between them: none is added when `folder`
// already ends with "/". An empty `folder` gives `name` (a path relative to
// the working directory); an empty `name` gives `folder`.
std::string Join(std::string_view folder, std::string_view name);
// The same, made in `path` (the folder): `name` is appended to it.
void AppendJoined(std::string& path, std::string_view name);

// What follows the last of `separators` in `path` ("" when `path` ends with
// one); `path` itself when it holds none. The caller names the separators:
// "/" for paths of this system, "/\\" for names that may come from others.
std::string BaseName(std::string_view path, std::string_view separators);

}  // namespace files

#endif  // PLATFORM_FILES_PATH_H_
