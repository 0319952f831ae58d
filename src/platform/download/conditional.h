// Conditional requests: the entity tag of a file and the checks of
// If-None-Match, If-Modified-Since and If-Range against it. Stateless.
#ifndef PLATFORM_DOWNLOAD_CONDITIONAL_H_
#define PLATFORM_DOWNLOAD_CONDITIONAL_H_

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/text/short_text.h"

namespace download {

// A strong entity tag derived from the modification time (ns), the size, the
// inode and the change time (ns): a file replaced by other bytes of the same
// size and modification time (cp -p, rsync -t, an unpacked archive) gets a
// new tag, and an unchanged file keeps its tag.
text::ShortText<80> MakeETag(const struct stat& st);

// True when If-None-Match (preferred) or If-Modified-Since shows the client's
// copy to be current.
bool NotModified(const http::Request& request, std::string_view etag, time_t mtime);

// True when a Range may be honoured: no If-Range, or If-Range equal to the
// strong `etag` or to the Last-Modified date.
bool IfRangeAllows(const http::Request& request, std::string_view etag, time_t mtime);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_CONDITIONAL_H_
