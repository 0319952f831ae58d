// Request and response values exchanged between the HTTP service and handlers.
//
// A handler turns a Request value into a Response value; only the service sees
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

#include "platform/files/fd.h"
#include "platform/http/body_sink.h"

namespace http {

// Header names compare case-insensitively.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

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
  // The body's sink once the whole body has arrived (see body_sink.h): the
  // router has it answer the request with what it decoded. Null when the
  // route takes no body.
  std::shared_ptr<BodySink> body;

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
  std::shared_ptr<files::Fd> file;
  uint64_t fileOffset = 0;
  uint64_t fileLength = 0;
  // With `file`, that file's whole bytes when they are kept in memory
  // (download/open_files.h): the body's bytes are taken from here, with no
  // read.
  std::shared_ptr<const std::string> fileBytes;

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
