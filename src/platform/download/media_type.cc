/*
 * Finds the Content-Type for a file name by looking its extension up in a constant table, front to
 * back. The first call builds a second list in the same order, holding the types as they are sent,
 * with a charset added to the textual ones. A lookup finds an index in the table and returns the
 * string at that index of the list, so the two must stay in step.
 */
#include "platform/download/media_type.h"

#include <iterator>
#include <string>
#include <vector>

#include "platform/text/ascii.h"

namespace download {
namespace {

struct TypeEntry {
  const char* extension;
  const char* type;
};

// Extension (lower case) -> media type, one line per entry. Compressed files
// keep an archive type: their stored bytes are what the client receives.
constexpr TypeEntry kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"avif", "image/avif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"zst", "application/zstd"},
    {"7z", "application/x-7z-compressed"},
    {"tar", "application/x-tar"},
    {"rar", "application/vnd.rar"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"apk", "application/vnd.android.package-archive"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"iso", "application/x-iso9660-image"},
    {"epub", "application/epub+zip"},
};

// Textual types: text/*, the XML types and JavaScript. JSON gets no charset:
// its registration defines none, and it is UTF-8 by definition.
bool IsTextual(const std::string& type) {
  // The size test must come first: for a type shorter than the tail the subtraction would wrap,
  // and compare throws when its start lies past the end.
  auto endsWith = [&type](const std::string& tail) {
    return type.size() >= tail.size() &&
           type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
  };
  // "image/svg+xml" passes by its "+xml" ending, so SVG gets a charset though the other images do
  // not.
  return type.compare(0, 5, "text/") == 0 || type == "application/xml" || endsWith("+xml") ||
         type == "application/javascript";
}

}  // namespace

std::string_view ContentTypeFor(std::string_view fileName) {
  // The table's types as answers carry them, made once.
  static const std::vector<std::string> kAnswered = [] {
    // Runs once, even when several threads make the first call together. The list is const
    // afterwards, so views into its strings stay valid until static destruction.
    std::vector<std::string> types;
    for (const TypeEntry& entry : kTypes) {
      std::string type = entry.type;
      // "css" becomes "text/css; charset=utf-8", while "json" stays "application/json".
      types.push_back(IsTextual(type) ? type + "; charset=utf-8" : type);
    }
    return types;
  }();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string_view name = fileName.substr(fileName.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".html" gets the fallback.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // The last dot decides: "site.tar.gz" gives "gz". A trailing dot leaves an empty extension,
  // which matches no entry.
  const std::string_view extension = name.substr(dot + 1);
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    if (text::EqualsIgnoreCase(extension, kTypes[i].extension)) return kAnswered[i];
  }
  return "application/octet-stream";
}

}  // namespace download
