/*
 * Answers a request for a file with its bytes, a part of them, a 304 or an error. ServeFile
 * normalises the path, opens the file and builds the full 200 answer from the open descriptor's
 * metadata. For GET and HEAD it then checks whether the client's copy is current, and only if it
 * is not does it consider a Range header. The type, disposition, entity tag, date and range
 * functions below supply the pieces of that answer. They work on their arguments alone and share
 * only constant tables.
 */
#include "platform/http/file_response.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files/path.h"
#include "platform/text/percent.h"

namespace http {
namespace {

// HttpDate indexes this table with tm_wday and kMonths with tm_mon, so both must keep the order of
// struct tm: Sunday first, January first.
const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TypeEntry {
  // Written without the dot, since ContentTypeFor looks up what follows it.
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

// Changes A to Z only, whatever the locale; bytes of a UTF-8 sequence pass through as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Space and tab are the optional whitespace that HTTP allows around header elements.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  // For a text of nothing but blanks the first loop brings `begin` up to `end`, and the result is
  // empty.
  return text.substr(begin, end - begin);
}

// Textual types: text/*, the XML types and JavaScript. JSON gets no charset:
// its registration defines none, and it is UTF-8 by definition.
bool IsTextual(const std::string& type) {
  auto endsWith = [&type](const std::string& tail) {
    // The size is tested first because the subtraction would wrap around for a type shorter than
    // the tail.
    return type.size() >= tail.size() &&
           type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
  };
  // The "+xml" tail brings in image/svg+xml and application/xhtml+xml, so these get a charset too.
  return type.compare(0, 5, "text/") == 0 || type == "application/xml" || endsWith("+xml") ||
         type == "application/javascript";
}

// --- Dates -----------------------------------------------------------------

// A cursor over a date text; each step consumes on success.
class DateReader {
 public:
  explicit DateReader(const std::string& text) : text_(text) {}
  bool Literal(const char* literal) {
    size_t length = std::strlen(literal);
    // A text that ends before the literal does compares as unequal, so this needs no length check
    // of its own. The cursor stays where it was on a mismatch, which lets Name try one name after
    // another.
    if (text_.compare(pos_, length, literal) != 0) return false;
    pos_ += length;
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> Number(size_t width) {
    if (pos_ + width > text_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      // Signs and blanks are refused as well, so "+6" or " 6" is no two-digit number.
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }
  // One of `count` names; returns its index.
  template <typename Names>
  std::optional<int> Name(const Names& names, int count) {
    // `count` must not exceed the table's length, which this template does not check.
    for (int i = 0; i < count; ++i) {
      if (Literal(names[i])) return i;
    }
    return std::nullopt;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  // A reference, also in the reader's copies: the text must outlive them all.
  const std::string& text_;
  size_t pos_ = 0;
};

// "hh:mm:ss" into `tm`.
bool ReadClock(DateReader& in, struct tm& tm) {
  // Nothing is stored until the whole clock has been read. Hours above 23 and the like get through
  // here and are caught by the comparison in ParseHttpDate.
  auto hour = in.Number(2);
  if (!hour || !in.Literal(":")) return false;
  auto minute = in.Number(2);
  if (!minute || !in.Literal(":")) return false;
  auto second = in.Number(2);
  if (!second) return false;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(DateReader in, struct tm& tm) {
  // The reader came by value, so what is consumed here does not affect the caller's. For "Sunday,
  // ..." the name "Sun" matches, the comma does not, and the next form starts afresh.
  if (!in.Name(kWeekdays, 7) || !in.Literal(", ")) return false;
  auto day = in.Number(2);
  if (!day || !in.Literal(" ")) return false;
  auto month = in.Name(kMonths, 12);
  if (!month || !in.Literal(" ")) return false;
  auto year = in.Number(4);
  if (!year || !in.Literal(" ") || !ReadClock(in, tm) || !in.Literal(" GMT")) return false;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return in.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx.
bool ReadRfc850(DateReader in, struct tm& tm) {
  if (!in.Name(kLongWeekdays, 7) || !in.Literal(", ")) return false;
  auto day = in.Number(2);
  if (!day || !in.Literal("-")) return false;
  auto month = in.Name(kMonths, 12);
  if (!month || !in.Literal("-")) return false;
  auto year = in.Number(2);
  if (!year || !in.Literal(" ") || !ReadClock(in, tm) || !in.Literal(" GMT")) return false;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  // tm_year is relative to 1900, so "37" gives 137 for 2037 and "94" stays 94 for 1994.
  tm.tm_year = *year < 70 ? *year + 100 : *year;
  return in.AtEnd();
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctime(DateReader in, struct tm& tm) {
  if (!in.Name(kWeekdays, 7) || !in.Literal(" ")) return false;
  auto month = in.Name(kMonths, 12);
  if (!month || !in.Literal(" ")) return false;
  // This form pads single-digit days with a blank: a second blank means one digit follows,
  // otherwise two.
  std::optional<int> day = in.Literal(" ") ? in.Number(1) : in.Number(2);
  if (!day || !in.Literal(" ") || !ReadClock(in, tm) || !in.Literal(" ")) return false;
  auto year = in.Number(4);
  if (!year) return false;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return in.AtEnd();
}

// --- Ranges ------------------------------------------------------------------

// A decimal number that saturates instead of overflowing; nullopt unless the
// whole text is digits.
std::optional<uint64_t> ParseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test asks whether value * 10 + digit would still fit. 18446744073709551615 comes out
    // exactly; with a final 6 the limit is one lower and the result is UINT64_MAX. Once reached,
    // that value stays, whatever digits follow.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Compares two digit strings by value, however long.
bool DecimalLess(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, and equal lengths compare like
  // text: "007" against "12" becomes "7" against "12", so it is less. A text of zeros alone
  // becomes empty and ranks lowest.
  size_t za = a.find_first_not_of('0');
  size_t zb = b.find_first_not_of('0');
  std::string ta = za == std::string::npos ? "" : a.substr(za);
  std::string tb = zb == std::string::npos ? "" : b.substr(zb);
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  return ta < tb;
}

// One byte-range-item ("a-b", "a-" or "-n"), syntax only.
struct RangeSpec {
  std::optional<uint64_t> first;  // nullopt for a suffix range
  std::optional<uint64_t> last;   // nullopt for "a-"; the suffix length for "-n"
};

// Splits at the first dash: "0-499" has both ends, "500-" only the first, "-500" is a suffix. A
// lone "-" fails because its suffix length is empty, and "1-2-3" because "2-3" is not all digits.
std::optional<RangeSpec> ParseSpec(const std::string& item) {
  size_t dash = item.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string left = item.substr(0, dash);
  std::string right = item.substr(dash + 1);
  RangeSpec result;
  if (left.empty()) {  // suffix: "-n"
    result.last = ParseDecimal(right);
    if (!result.last) return std::nullopt;
    return result;
  }
  result.first = ParseDecimal(left);
  if (!result.first) return std::nullopt;
  if (right.empty()) return result;
  result.last = ParseDecimal(right);
  // The digits are compared rather than the parsed values, since two numbers beyond 64 bits would
  // both have become UINT64_MAX and look equal. A reversed range such as "5-2" counts as
  // malformed, not as unsatisfiable.
  if (!result.last || DecimalLess(right, left)) return std::nullopt;
  return result;
}

// Fits a parsed range to a file of `size` bytes. For 1000 bytes, "-300" gives 700 to 999, "-2000"
// gives 0 to 999, "900-5000" gives 900 to 999, and "1000-" or "-0" cannot be satisfied.
RangeRequest Resolve(const RangeSpec& item, uint64_t size) {
  RangeRequest range;
  range.kind = RangeRequest::kUnsatisfiable;
  if (!item.first) {  // the last n bytes
    uint64_t length = *item.last;
    if (length == 0 || size == 0) return range;
    range.first = length >= size ? 0 : size - length;
  } else {
    if (*item.first >= size) return range;
    range.first = *item.first;
  }
  // `last` is inclusive. The subtraction cannot wrap, because an empty file has already returned
  // in both branches above.
  range.last = item.first && item.last && *item.last < size ? *item.last : size - 1;
  range.kind = RangeRequest::kSatisfiable;
  return range;
}

// --- Conditional requests --------------------------------------------------

// The opaque parts ("\"x\"") of an If-None-Match list, weak prefixes dropped;
// "*" stands for itself. Stops at the first malformed element.
std::vector<std::string> EntityTags(const std::string& list) {
  std::vector<std::string> tags;
  size_t pos = 0;
  while (pos < list.size()) {
    char c = list[pos];
    if (IsSpace(c) || c == ',') {
      ++pos;
    } else if (c == '*') {
      // Kept without quotes, so it differs from a quoted tag whose content is an asterisk.
      tags.push_back("*");
      ++pos;
    } else {
      if (list.compare(pos, 2, "W/") == 0) pos += 2;
      // Tags collected before the malformed element are still returned and can still match.
      if (pos >= list.size() || list[pos] != '"') break;
      size_t close = list.find('"', pos + 1);
      if (close == std::string::npos) break;
      // The quotes stay part of the tag, as they do in the ETag it is compared with. A comma
      // inside them does not split it, since the search runs to the closing quote.
      tags.push_back(list.substr(pos, close - pos + 1));
      pos = close + 1;
    }
  }
  return tags;
}

std::string OpaqueTag(const std::string& etag) {
  return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

// --- Disposition ------------------------------------------------------------

bool IsSafeAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The name for the plain filename parameter: each non-ASCII character (a lead
// byte and its continuation bytes), quote and backslash becomes one '_'.
std::string AsciiFallback(const std::string& name) {
  std::string out;
  bool inSequence = false;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      bool continuation = (c & 0xC0) == 0x80;
      // "é" is the bytes C3 A9: the first adds '_' and the second, a continuation inside the
      // sequence, adds nothing. A continuation byte with no sequence before it gets a '_' of its
      // own.
      if (!(continuation && inSequence)) out += '_';
      inSequence = true;
      continue;
    }
    inSequence = false;
    out += IsSafeAscii(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

// RFC 5987 ext-value: attr-chars as they are, everything else escaped.
std::string PercentEncode(const std::string& name) {
  // The list leaves out the apostrophe, asterisk and percent sign, which have a meaning of their
  // own in the extended parameter syntax.
  return text::PercentEncode(name, "!#$&+-.^_`|~");
}

// --- Serving ---------------------------------------------------------------

// The file answer's outcome before headers: an open regular file, or a status.
struct OpenedFile {
  // Open only when `status` is 200; OpenRegularFile resets it on every failure.
  Fd fd;
  // Filled by fstat from the open descriptor, so it describes the file being served even if the
  // path has since come to name another.
  struct stat st {};
  int status = 200;
};

int StatusForErrno(int error) {
  switch (error) {
    // These errors mean that the path leads to nothing that can be served. Others, a denied
    // permission among them, are answered as a server error.
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
      return 404;
    default:
      return 500;
  }
}

// Opens `path` when it names a regular file (after links). The stat before the
// open keeps devices and FIFOs from ever being opened; the fstat after it is
// the check that counts, should the name change in between. O_NONBLOCK only
// matters for such a race (a FIFO swapped in must not block the worker); on a
// regular file it has no effect.
OpenedFile OpenRegularFile(const std::string& path) {
  OpenedFile file;
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    file.status = StatusForErrno(errno);
    return file;
  }
  if (!S_ISREG(before.st_mode)) {
    file.status = 404;
    return file;
  }
  file.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd.valid()) {
    file.status = StatusForErrno(errno);
  } else if (::fstat(file.fd.get(), &file.st) != 0) {
    file.status = 500;
  } else if (!S_ISREG(file.st.st_mode)) {
    file.status = 404;
  }
  // Covers the case where the open succeeded but a later check failed, so that no descriptor
  // accompanies an error status.
  if (file.status != 200) file.fd.Reset();
  return file;
}

bool IsGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Response NotModifiedResponse(const Response& full) {
  Response response;
  response.status = 304;
  // Only headers that help a cache refresh its stored copy are carried over. The file and its
  // length stay behind with `full`, so the 304 has no body.
  for (const char* name : {"ETag", "Last-Modified", "Cache-Control"}) {
    if (auto value = full.Header(name)) response.SetHeader(name, *value);
  }
  return response;
}

// Turns the full answer into a 206 or 416 when the Range header asks for it.
void ApplyRange(const Request& request, const std::string& etag, time_t mtime, Response& response) {
  // At this point fileLength is still the whole file's size. For an empty file the Range header is
  // ignored and the 200 answer stands.
  uint64_t size = response.fileLength;
  auto header = request.Header("Range");
  if (!header || size == 0) return;
  RangeRequest range = ParseRange(*header, size);
  // If-Range is checked before the unsatisfiable case, so a client holding an outdated copy gets
  // the whole new file instead of a 416 for a range that fitted the old one.
  if (range.kind == RangeRequest::kNone || !IfRangeAllows(request, etag, mtime)) return;
  std::string total = "/" + std::to_string(size);
  if (range.kind == RangeRequest::kUnsatisfiable) {
    Response refused = Response::Error(416);
    refused.SetHeader("Content-Range", "bytes *" + total);
    refused.SetHeader("Accept-Ranges", "bytes");
    response = std::move(refused);
    return;
  }
  response.status = 206;
  response.fileOffset = range.first;
  // Both ends are inclusive: bytes 0 to 99 are 100 bytes, sent as "bytes 0-99/1000" for a file of
  // 1000.
  response.fileLength = range.last - range.first + 1;
  response.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + total);
}

}  // namespace

// Resolves the path as text, without looking at the disk: "a//b/./../c" becomes "a/c", and both ""
// and "a/.." become "". Absolute paths are refused.
std::optional<std::string> NormalisePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return std::nullopt;
  // System calls take the path as a C string, which would end at the NUL and name a different file
  // than the one checked here.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  size_t start = 0;
  // The bound includes the end of the text so that the last segment is taken too. After it,
  // `start` is one past the size and the loop stops; a trailing slash just yields an empty
  // segment, which is skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      segments.push_back(std::move(segment));
    } else if (segments.empty()) {
      return std::nullopt;  // climbs above the folder
    } else {
      segments.pop_back();
    }
  }
  std::string result;
  for (const std::string& segment : segments) result = files::Join(result, segment);
  return result;
}

Response ServeFile(const Request& request, const std::string& root, const std::string& folder,
                   const std::string& relativePath) {
  // Normalise as text and join under the folder; nothing outside is opened.
  std::optional<std::string> normalised = NormalisePath(relativePath);
  // An empty result names the folder itself, which is not a file to serve.
  if (!normalised || normalised->empty()) return Response::Error(404);
  // An absolute folder is used as it stands; a relative one is taken under `root`.
  std::string base = !folder.empty() && folder[0] == '/' ? folder : files::Join(root, folder);
  OpenedFile file = OpenRegularFile(files::Join(base, *normalised));
  if (file.status != 200) return Response::Error(file.status);

  // The full answer's headers.
  std::string name = files::BaseName(*normalised, "/");
  std::string etag = MakeETag(file.st);
  time_t mtime = file.st.st_mtime;
  Response response;
  response.SetHeader("Content-Type", ContentTypeFor(name));
  response.SetHeader("Content-Disposition", ContentDisposition(name));
  response.SetHeader("Last-Modified", HttpDate(mtime));
  response.SetHeader("ETag", etag);
  // "no-cache" lets a client store the file but makes it ask before each reuse; the ETag and
  // Last-Modified above let that question be answered with a 304.
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Accept-Ranges", "bytes");
  response.fileLength = static_cast<uint64_t>(file.st.st_size);
  // The descriptor moves into shared ownership, so copies of the answer refer to the same open
  // file.
  response.file = std::make_shared<Fd>(std::move(file.fd));
  // Conditions and ranges are applied to GET and HEAD only; with any other method the full answer
  // is returned.
  if (!IsGetOrHead(request)) return response;

  // The client's copy is current: headers only.
  if (NotModified(request, etag, mtime)) return NotModifiedResponse(response);
  // One range, or a refusal.
  ApplyRange(request, etag, mtime, response);
  return response;
}

std::string ContentTypeFor(const std::string& fileName) {
  std::string name = files::BaseName(fileName, "/");
  size_t dot = name.rfind('.');
  // The last dot decides: "a.tar.gz" is looked up as "gz". A name without a dot, or with its only
  // dot in front such as ".profile", has no extension. One that ends in a dot has an empty
  // extension, which matches no entry.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string extension = name.substr(dot + 1);
  for (const TypeEntry& entry : kTypes) {
    if (!EqualsIgnoreCase(extension, entry.extension)) continue;
    std::string type = entry.type;
    return IsTextual(type) ? type + "; charset=utf-8" : type;
  }
  return "application/octet-stream";
}

std::string ContentDisposition(const std::string& fileName) {
  // Control characters never reach a header, in either form.
  std::string name = fileName;
  // A carriage return or line feed in a file name would otherwise end the header line early.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  bool safe = true;
  for (unsigned char c : name) safe = safe && IsSafeAscii(c);
  if (safe) return "inline; filename=\"" + name + "\"";
  // Clients that know the extended parameter prefer it, and the others use the fallback. For
  // "é.txt" the fallback is "_.txt". A name whose only special character is a quote or backslash
  // also takes this path.
  return "inline; filename=\"" + AsciiFallback(name) + "\"; filename*=UTF-8''" +
         PercentEncode(name);
}

// Builds a strong tag from the modification time in nanoseconds and the size, both in hexadecimal,
// without reading the file. A file of 255 bytes modified exactly one second after the epoch gets
// "3b9aca00-ff", quotes included.
std::string MakeETag(const struct stat& st) {
  uint64_t nanoseconds = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // Two numbers of at most 16 digits, the dash, two quotes and the final NUL take 36 bytes.
  char tag[48];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(nanoseconds),
                static_cast<unsigned long long>(st.st_size));
  return tag;
}

std::string HttpDate(time_t t) {
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char text[40];
  // The names come from the tables because strftime would use those of the current locale. With a
  // four-digit year the text is 29 characters long.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::optional<time_t> ParseHttpDate(const std::string& text) {
  struct tm tm {};
  DateReader reader(text);
  // A form that fails late may leave values in `tm`, but the one that succeeds sets all six fields
  // compared below.
  if (!ReadImfFixdate(reader, tm) && !ReadRfc850(reader, tm) && !ReadAsctime(reader, tm)) {
    return std::nullopt;
  }
  // A copy from before timegm, which brings the fields into range in place: 25:00 on the 6th
  // becomes 01:00 on the 7th and no longer equals what was read.
  struct tm fields = tm;
  time_t t = timegm(&tm);
  // timegm normalises out-of-range fields (31 Feb, 25:00); refuse them.
  if (tm.tm_year != fields.tm_year || tm.tm_mon != fields.tm_mon || tm.tm_mday != fields.tm_mday ||
      tm.tm_hour != fields.tm_hour || tm.tm_min != fields.tm_min || tm.tm_sec != fields.tm_sec) {
    return std::nullopt;
  }
  return t;
}

RangeRequest ParseRange(const std::string& header, uint64_t size) {
  // Returned as it is for a header that is to be ignored: no "=", another unit than bytes, a
  // malformed element, or a list with nothing in it.
  RangeRequest none;
  size_t equals = header.find('=');
  if (equals == std::string::npos || !EqualsIgnoreCase(Trim(header.substr(0, equals)), "bytes")) {
    return none;
  }
  std::vector<RangeSpec> specs;
  std::string list = header.substr(equals + 1);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string element = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (element.empty()) continue;  // empty list elements are allowed
    std::optional<RangeSpec> item = ParseSpec(element);
    // One malformed element discards the whole header, including ranges already read.
    if (!item) return none;
    specs.push_back(*item);
  }
  if (specs.empty()) return none;
  // Several ranges are refused rather than sent in parts, so ApplyRange answers "bytes=0-9,20-29"
  // with a 416.
  if (specs.size() > 1) {
    RangeRequest several;
    several.kind = RangeRequest::kUnsatisfiable;
    return several;
  }
  return Resolve(specs[0], size);
}

bool NotModified(const Request& request, const std::string& etag, time_t mtime) {
  if (auto ifNoneMatch = request.Header("If-None-Match")) {
    for (const std::string& tag : EntityTags(*ifNoneMatch)) {
      // Weak comparison: the W/ prefix is dropped on both sides, so W/"x" matches "x".
      if (tag == "*" || tag == OpaqueTag(etag)) return true;
    }
    // When If-None-Match is present it alone decides; If-Modified-Since is not consulted even if
    // no tag matched.
    return false;
  }
  auto ifModifiedSince = request.Header("If-Modified-Since");
  if (!ifModifiedSince) return false;
  std::optional<time_t> since = ParseHttpDate(Trim(*ifModifiedSince));
  // Both sides are whole seconds, so a client that sends back the Last-Modified it received
  // matches exactly. An unreadable date counts as no condition, and the file is sent.
  return since && mtime <= *since;
}

// Tells whether a range may be served from the current file. A false result does not refuse the
// request: ApplyRange then leaves the full answer in place.
bool IfRangeAllows(const Request& request, const std::string& etag, time_t mtime) {
  auto ifRange = request.Header("If-Range");
  if (!ifRange) return true;
  std::string value = Trim(*ifRange);
  if (value.compare(0, 2, "W/") == 0) return false;  // weak tags never allow a range
  // A tag must match character for character, unlike in NotModified, because the client will join
  // the part to bytes it already has.
  if (!value.empty() && value[0] == '"') return value == etag;
  std::optional<time_t> date = ParseHttpDate(value);
  // The date must be equal, not merely as late as the file's: an older file put in its place would
  // also make the parts differ.
  return date && *date == mtime;
}

}  // namespace http
