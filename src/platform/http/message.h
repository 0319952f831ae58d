// Request and response values exchanged between the HTTP daemon and handlers.
//
// A handler turns a Request value into a Response value; only the daemon sees
// a connection. Both are plain values: no sockets, no library handles, so the
// router, the file responder and handlers are testable without a network.
#ifndef PLATFORM_HTTP_MESSAGE_H_
#define PLATFORM_HTTP_MESSAGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/fd.h"

namespace http {

class SpooledFile;

// Header names compare case-insensitively.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// A file part of a form body, already spooled to an unnamed temporary file in
// the route's spool folder while the body arrived.
struct FilePart {
  std::string field;                    // the part's form name
  std::optional<std::string> filename;  // the filename parameter as sent ("" when empty)
  // The spooled bytes; null when the route has no spool folder (the bytes
  // were dropped as they arrived).
  std::shared_ptr<SpooledFile> file;
};

// The fields of a form body (URL-encoded or multipart), in arrival order.
// The daemon keeps the first text field and the first file part of each name
// (see form.h), so a name occurs at most once in each list.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;  // text fields (no filename)
  std::vector<FilePart> files;                              // parts with a filename
  bool parsed = false;  // false when the body was not form data at all

  // The first value of a text field, or nullopt.
  std::optional<std::string> First(const std::string& name) const;
  // The first file part whose form name is `name`, or nullptr.
  const FilePart* FirstFile(const std::string& name) const;
};

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  // What routes match: the target's path percent-decoded, its query removed
  // (an absolute-form target gives its path).
  std::string path;
  // The request target exactly as sent, query included, not decoded: what
  // the access log line shows (escaped for the log).
  std::string target;
  std::string version;        // "HTTP/1.1"
  std::string clientAddress;  // the peer's address in dotted decimal (or IPv6 text)
  HeaderMap headers;
  std::map<std::string, std::string> params;  // route placeholders by name
  Form form;

  // The header's value, or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// Files up to this size are read and sent from memory with their headers.
constexpr uint64_t kSmallFileBytes = 64 * 1024;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is `fileLength` bytes of this file from `fileOffset`,
  // sent straight from the descriptor; `body` is ignored.
  std::shared_ptr<Fd> file;
  uint64_t fileOffset = 0;
  uint64_t fileLength = 0;

  void SetHeader(const std::string& name, const std::string& value);
  std::optional<std::string> Header(const std::string& name) const;

  static Response Html(int status, std::string body);
  // A short HTML page naming the status, with fixed wording; never echoes the request.
  static Response Error(int status);
};

// The standard reason phrase for a status code ("Not Found"), or "Unknown".
const char* ReasonPhrase(int status);

}  // namespace http

#endif  // PLATFORM_HTTP_MESSAGE_H_
