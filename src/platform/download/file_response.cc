#include "platform/download/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/download/conditional.h"
#include "platform/download/disposition.h"
#include "platform/download/media_type.h"
#include "platform/download/range.h"
#include "platform/download/small_files.h"
#include "platform/files/path.h"
#include "platform/http/date.h"

namespace download {
namespace {

// The file answer's outcome before headers: an open regular file, or its
// bytes kept in memory, or a status.
struct OpenedFile {
  std::shared_ptr<files::Fd> fd;
  std::shared_ptr<const std::string> bytes;  // the whole file, when kept in memory
  struct stat st {};
  int status = 200;
};

int StatusForErrno(int error) {
  switch (error) {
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

// The bytes of `file` (open, and unchanged since `file.st`) to keep in
// memory, read now when it has settled (small_files.h); null when it has
// not, or cannot be read whole.
std::shared_ptr<const std::string> BytesToKeep(const SmallFileCache& kept, const OpenedFile& file) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || !kept.Settled(file.st, now)) return nullptr;
  auto bytes = std::make_shared<std::string>(static_cast<size_t>(file.st.st_size), '\0');
  const ssize_t got = ::pread(file.fd->get(), bytes->data(), bytes->size(), 0);
  if (got != static_cast<ssize_t>(bytes->size())) return nullptr;
  return bytes;
}

// Opens `path` when it names a regular file (after links). The stat before the
// open keeps devices and FIFOs from ever being opened; the fstat after it is
// the check that counts, should the name change in between. O_NONBLOCK only
// matters for such a race (a FIFO swapped in must not block the worker); on a
// regular file it has no effect. A small file whose bytes were kept once it
// had settled (small_files.h) is not opened at all while the stat shows it
// in the state they were read in. The descriptor lives as long as the
// answer: nothing stays open once it is sent.
OpenedFile OpenRegularFile(const std::string& path, SmallFileCache* kept) {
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
  const bool small =
      kept != nullptr && static_cast<uint64_t>(before.st_size) <= http::kSmallFileBytes;
  if (small) {
    file.bytes = kept->Find(path, before);
    if (file.bytes != nullptr) {
      file.st = before;
      return file;
    }
  }
  file.fd = std::make_shared<files::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd->valid()) {
    file.status = StatusForErrno(errno);
  } else if (::fstat(file.fd->get(), &file.st) != 0) {
    file.status = 500;
  } else if (!S_ISREG(file.st.st_mode)) {
    file.status = 404;
  } else if (small && SameFileState(before, file.st)) {
    file.bytes = BytesToKeep(*kept, file);
    if (file.bytes != nullptr) {
      kept->Keep(path, file.st, file.bytes);
      file.fd.reset();  // the answer comes from the bytes: closed at once
    }
  }
  if (file.status != 200) file.fd.reset();
  return file;
}

bool IsGetOrHead(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

http::Response NotModifiedResponse(const http::Response& full) {
  http::Response response;
  response.status = 304;
  for (const char* name : {"ETag", "Last-Modified", "Cache-Control"}) {
    if (auto value = full.Header(name)) response.SetHeader(name, *value);
  }
  return response;
}

// Narrows a file body (kept or open) to `length` bytes from `offset`.
void NarrowFile(http::Body& body, uint64_t offset, uint64_t length) {
  if (auto* kept = std::get_if<http::KeptBytes>(&body)) {
    kept->offset = offset;
    kept->length = length;
  } else if (auto* open = std::get_if<http::OpenFile>(&body)) {
    open->offset = offset;
    open->length = length;
  }
}

// Turns the full answer into a 206 or 416 when the Range header asks for it.
void ApplyRange(const http::Request& request, std::string_view etag, time_t mtime,
                http::Response& response) {
  const uint64_t size = http::BodyLength(response.body);
  auto header = request.Header("Range");
  if (!header || size == 0) return;
  RangeRequest range = ParseRange(*header, size);
  if (range.kind == RangeRequest::kNone || !IfRangeAllows(request, etag, mtime)) return;
  std::string total = "/" + std::to_string(size);
  if (range.kind == RangeRequest::kUnsatisfiable) {
    http::Response refused = http::Response::Error(416);
    refused.SetHeader("Content-Range", "bytes *" + total);
    refused.SetHeader("Accept-Ranges", "bytes");
    response = std::move(refused);
    return;
  }
  response.status = 206;
  NarrowFile(response.body, range.first, range.last - range.first + 1);
  response.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + total);
}

}  // namespace

std::optional<std::string> NormalisePath(std::string_view path) {
  std::string normalised;
  if (!NormaliseInto(path, normalised)) return std::nullopt;
  return normalised;
}

bool NormaliseInto(std::string_view path, std::string& out) {
  out.clear();
  if (!path.empty() && path[0] == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      files::AppendJoined(out, segment);
    } else if (out.empty()) {
      return false;  // climbs above the folder
    } else {
      // The last segment goes, with the "/" before it.
      const size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    }
  }
  return true;
}

http::Response ServeFile(const http::Request& request, const std::string& root,
                         const std::string& folder, std::string_view relativePath,
                         SmallFileCache* kept) {
  // The texts of an answer are made in this thread's buffers, kept for its
  // next answers.
  thread_local std::string normalised;
  thread_local std::string path;
  thread_local std::string disposition;
  // Normalise as text and join under the folder; nothing outside is opened.
  if (!NormaliseInto(relativePath, normalised) || normalised.empty()) {
    return http::Response::Error(404);
  }
  path.clear();
  if (folder.empty() || folder[0] != '/') path = root;
  files::AppendJoined(path, folder);
  files::AppendJoined(path, normalised);
  OpenedFile file = OpenRegularFile(path, kept);
  if (file.status != 200) return http::Response::Error(file.status);

  // The full answer's headers.
  const std::string_view name = std::string_view(normalised).substr(normalised.rfind('/') + 1);
  const text::ShortText<80> etag = MakeETag(file.st);
  const time_t mtime = file.st.st_mtime;
  disposition.clear();
  AppendContentDisposition(disposition, name);
  http::Response response;
  response.SetHeader("Content-Type", ContentTypeFor(name));
  response.SetHeader("Content-Disposition", disposition);
  response.SetHeader("Last-Modified", http::HttpDate(mtime));
  response.SetHeader("ETag", etag);
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Accept-Ranges", "bytes");
  const auto size = static_cast<uint64_t>(file.st.st_size);
  if (file.bytes != nullptr) {
    response.body = http::KeptBytes{std::move(file.bytes), 0, size};
  } else {
    response.body = http::OpenFile{std::move(file.fd), 0, size};
  }
  if (!IsGetOrHead(request)) return response;

  // The client's copy is current: headers only.
  if (NotModified(request, etag, mtime)) return NotModifiedResponse(response);
  // One range, or a refusal.
  ApplyRange(request, etag, mtime, response);
  return response;
}

}  // namespace download
