// Range requests: a Range header read against a representation's size.
// Stateless.
#ifndef PLATFORM_DOWNLOAD_RANGE_H_
#define PLATFORM_DOWNLOAD_RANGE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace download {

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

// A set of several ranges is answered with the whole file (kNone) when any of
// them is satisfiable (RFC 9110 §14.2 lets a server ignore Range; we send no
// multipart/byteranges), and 416 when none is; a syntactically invalid header
// or another unit is ignored (kNone).
RangeRequest ParseRange(std::string_view header, uint64_t size);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_RANGE_H_
