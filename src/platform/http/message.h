// Request and response values exchanged between the HTTP service and handlers.
//
// A handler turns a Request value into a Response value; only the service sees
// a connection. Both are plain values: no sockets, no library handles, no
// body's sink (a request's body goes to its route's sink, which is handed to
// the handler beside the request: router.h), so the router, the file
// responder and handlers are testable without a network.
#ifndef PLATFORM_HTTP_MESSAGE_H_
#define PLATFORM_HTTP_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "platform/files/fd.h"
#include "platform/http/field_list.h"

namespace http {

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
  FieldList headers;          // repeated names joined by ", "
  FieldList params;           // route placeholders by name

  // The header's value, or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const { return headers.Get(name); }
};

// Files up to this size are read and sent from memory with their headers.
constexpr uint64_t kSmallFileBytes = 64 * 1024;

// A file's bytes kept in memory (download/small_files.h): the body is
// `length` bytes of `bytes` from `offset`, shared with the cache, never read
// again.
struct KeptBytes {
  std::shared_ptr<const std::string> bytes;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// An open file: the body is `length` bytes of it from `offset`, sent
// straight from the descriptor, which lives as long as the answer.
struct OpenFile {
  std::shared_ptr<files::Fd> fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// An answer's one body: text made for it (a page, an error page, empty by
// default), a file's bytes kept in memory, or an open file.
using Body = std::variant<std::string, KeptBytes, OpenFile>;

// How many bytes the body holds: the text's, or the file range's.
uint64_t BodyLength(const Body& body);
// True for a file's bytes (kept or open), false for text.
bool IsFile(const Body& body);

struct Response {
  int status = 200;
  FieldList headers;
  Body body;

  void SetHeader(std::string_view name, std::string_view value) { headers.Set(name, value); }
  std::optional<std::string_view> Header(std::string_view name) const { return headers.Get(name); }

  static Response Html(int status, std::string body);
  // A short HTML page naming the status, with fixed wording; never echoes the
  // request. With a `note`, one short sentence of the caller's own wording
  // under the status (escaped), saying why.
  static Response Error(int status, std::string_view note = {});
};

// Thrown by a handler that failed for a reason its client may be told: the
// service logs what() as it logs every handler's failure, and answers 500
// with `note` (one short sentence of the handler's fixed wording, never
// anything of the request) on the error page.
class HandlerFailure : public std::runtime_error {
 public:
  HandlerFailure(const std::string& what, std::string note)
      : std::runtime_error(what), note_(std::move(note)) {}
  const std::string& note() const { return note_; }

 private:
  std::string note_;
};

// The standard reason phrase for a status code ("Not Found"), or "Unknown".
const char* ReasonPhrase(int status);

}  // namespace http

#endif  // PLATFORM_HTTP_MESSAGE_H_
