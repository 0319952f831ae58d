// Media types for file answers, by file-name extension. Stateless.
#ifndef PLATFORM_DOWNLOAD_MEDIA_TYPE_H_
#define PLATFORM_DOWNLOAD_MEDIA_TYPE_H_

#include <string_view>

namespace download {

// The content type for a file name, by its extension (case-insensitive);
// "application/octet-stream" when unknown; "; charset=utf-8" appended to
// text/*, XML and JavaScript types. Compressed files (".gz", ".bz2", ".xz",
// ...) get their own archive type, never a Content-Encoding.
std::string_view ContentTypeFor(std::string_view fileName);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_MEDIA_TYPE_H_
