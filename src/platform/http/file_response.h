// Download answers: a file from a folder, with conditional and single-range
// answers, sent straight from the descriptor.
//
// Every function here is stateless and safe to call from many workers at once.
// OS errors are translated in one place (ServeFile): outside the folder,
// missing, or not a regular file -> 404; exists but cannot be read -> 500.
#ifndef PLATFORM_HTTP_FILE_RESPONSE_H_
#define PLATFORM_HTTP_FILE_RESPONSE_H_

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/http/message.h"

namespace http {

// Normalises a relative request path as text: empty and "." segments are
// dropped, each ".." removes the segment before it. Returns nullopt when the
// path is absolute, or the result is ".." or begins with "../". "..notes.txt"
// and names holding a backslash are ordinary names. The result may be "" (the
// folder itself).
std::optional<std::string> NormalisePath(const std::string& path);

// Answers a GET or HEAD `request` with the file at `relativePath` under
// `folder` (a relative folder is taken relative to `root`). Symbolic links are
// followed. 200 with the file, 304, 206, 416, 404 or 500.
Response ServeFile(const Request& request, const std::string& root, const std::string& folder,
                   const std::string& relativePath);

// The content type for a file name, by its extension (case-insensitive);
// "application/octet-stream" when unknown; "; charset=utf-8" appended to
// text/*, XML and JavaScript types. Compressed files (".gz", ".bz2", ".xz",
// ...) get their own archive type, never a Content-Encoding.
std::string ContentTypeFor(const std::string& fileName);

// `inline; filename="..."` with an ASCII fallback, plus `filename*=UTF-8''...`
// when the name holds other characters.
std::string ContentDisposition(const std::string& fileName);

// An entity tag derived from the modification time (ns) and the size.
std::string MakeETag(const struct stat& st);

// RFC 7231 IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and its parser
// (also accepting the two obsolete forms); nullopt for anything else.
std::string HttpDate(time_t t);
std::optional<time_t> ParseHttpDate(const std::string& text);

// A parsed Range header against a representation of `size` bytes.
struct RangeRequest {
  enum Kind {
    kNone,           // no usable Range header: answer the whole file
    kSatisfiable,    // one range: [first, last]
    kUnsatisfiable,  // 416
  } kind = kNone;
  uint64_t first = 0;
  uint64_t last = 0;
};
// Several ranges are answered as unsatisfiable; a syntactically invalid header
// or another unit is ignored (kNone).
RangeRequest ParseRange(const std::string& header, uint64_t size);

// True when If-None-Match (preferred) or If-Modified-Since shows the client's
// copy to be current.
bool NotModified(const Request& request, const std::string& etag, time_t mtime);

// True when a Range may be honoured: no If-Range, or If-Range equal to the
// strong `etag` or to the Last-Modified date.
bool IfRangeAllows(const Request& request, const std::string& etag, time_t mtime);

}  // namespace http

#endif  // PLATFORM_HTTP_FILE_RESPONSE_H_
