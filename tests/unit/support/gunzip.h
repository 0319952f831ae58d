// Inflating one gzip member, for checking what the encoder wrote (unit tests
// and fuzz targets).
#ifndef TESTS_UNIT_GUNZIP_H_
#define TESTS_UNIT_GUNZIP_H_

#include <zlib.h>

#include <optional>
#include <string>

// The bytes of `encoded`, which must be exactly one whole gzip member;
// nullopt for anything else (broken, cut short, or bytes after the member).
inline std::optional<std::string> Gunzip(const std::string& encoded) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  stream.avail_in = static_cast<uInt>(encoded.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

#endif  // TESTS_UNIT_GUNZIP_H_
