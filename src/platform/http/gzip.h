// Gzip encoding (RFC 1952) of a body held in memory, with zlib.
//
// Stateless; any thread may call it at any time.
#ifndef PLATFORM_HTTP_GZIP_H_
#define PLATFORM_HTTP_GZIP_H_

#include <string>
#include <string_view>

namespace http {

// zlib's fastest level: generated pages are mostly repeated markup, which it
// already shrinks well, at a fraction of the time of the default level.
constexpr int kFastGzipLevel = 1;

// One gzip member holding `data`, deflated at `level` (1 fastest .. 9
// smallest) straight into one buffer sized by zlib's bound for `data`.
// Throws std::runtime_error when zlib fails (out of memory).
std::string GzipEncode(std::string_view data, int level = kFastGzipLevel);

}  // namespace http

#endif  // PLATFORM_HTTP_GZIP_H_
