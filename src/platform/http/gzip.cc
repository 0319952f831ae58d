#include "platform/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace http {
namespace {

// zlib counts in 32-bit units: feed larger bodies in slices.
constexpr size_t kSlice = size_t{1} << 30;

// windowBits 15 plus 16: a gzip header and trailer instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

}  // namespace

std::string GzipEncode(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: cannot start the encoder");
  }
  // One buffer of zlib's bound for the whole input, left uninitialised: only
  // the pages the encoder writes are touched. Normally never grown.
  size_t capacity = deflateBound(&stream, static_cast<uLong>(data.size()));
  std::unique_ptr<char[]> out(new char[capacity]);
  size_t consumed = 0;
  size_t written = 0;
  int status = Z_OK;
  do {
    if (written == capacity) {
      size_t larger = capacity + capacity / 2 + 64;
      std::unique_ptr<char[]> grown(new char[larger]);
      std::memcpy(grown.get(), out.get(), written);
      out = std::move(grown);
      capacity = larger;
    }
    size_t inSlice = std::min(data.size() - consumed, kSlice);
    size_t outSlice = std::min(capacity - written, kSlice);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.get() + written);
    stream.avail_out = static_cast<uInt>(outSlice);
    bool last = consumed + inSlice == data.size();
    status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += inSlice - stream.avail_in;
    written += outSlice - stream.avail_out;
    // Z_BUF_ERROR with room left means no progress is possible at all.
    if (status == Z_BUF_ERROR && written < capacity) break;
  } while (status == Z_OK || status == Z_BUF_ERROR);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: the encoder failed");
  return std::string(out.get(), written);
}

}  // namespace http
