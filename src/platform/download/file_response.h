// Download answers: a file from a folder, with conditional and single-range
// answers, sent straight from the descriptor. The header rules it applies
// live beside it: date.h, range.h, conditional.h, media_type.h and
// disposition.h.
//
// Every function here is safe to call from many workers at once; the only
// state is the caller's small files kept in memory (small_files.h). A
// descriptor lives as long as its answer: nothing stays open between requests.
// OS errors are translated in one place (ServeFile): outside the folder,
// missing, or not a regular file -> 404; exists but cannot be read -> 500.
#ifndef PLATFORM_DOWNLOAD_FILE_RESPONSE_H_
#define PLATFORM_DOWNLOAD_FILE_RESPONSE_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/download/small_files.h"
#include "platform/http/message.h"

namespace download {

// Normalises a relative request path as text: empty and "." segments are
// dropped, each ".." removes the segment before it. Returns nullopt when the
// path is absolute, or the result is ".." or begins with "../". "..notes.txt"
// and names holding a backslash are ordinary names. The result may be "" (the
// folder itself).
std::optional<std::string> NormalisePath(std::string_view path);
// The same, made in `out`; false where NormalisePath gives nullopt.
bool NormaliseInto(std::string_view path, std::string& out);

// Answers a GET or HEAD `request` with the file at `relativePath` under
// `folder` (a relative folder is taken relative to `root`). Symbolic links are
// followed. 200 with the file, 304, 206, 416, 404 or 500. Small files are
// looked up in and kept in `kept` (see small_files.h) when it is given.
http::Response ServeFile(const http::Request& request, const std::string& root,
                         const std::string& folder, std::string_view relativePath,
                         SmallFileCache* kept = nullptr);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_FILE_RESPONSE_H_
