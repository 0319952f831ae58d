// Every line the HTTP service writes, worded in one place: one line per
// answered request, and the service's own accounts (the start notice, a
// socket that cannot be opened, a failing handler, the connection bound,
// the memory budget).
// The lines go to the line writer the service is given.
//
// A request line: `ADDRESS - - [TIME] "METHOD TARGET VERSION" STATUS`, then
// for an upload or a download what moved ("1.2 GiB in 11.3 s"). Text taken
// from a request goes through LogText. Thread-safe (the writer is).
#ifndef PLATFORM_HTTP_ACCESS_LOG_H_
#define PLATFORM_HTTP_ACCESS_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/line_writer.h"
#include "platform/http/message.h"

namespace http {

// Outside text (a request line, a path, an exception's message) as it may
// appear in a log line: printable ASCII stays, every other byte and the
// backslash become "\xHH", so no text can end a line, forge another one, or
// move the cursor or change colours on the operator's terminal.
std::string LogText(std::string_view text);

class AccessLog {
 public:
  // Writes on `writer`, which must outlive the log.
  explicit AccessLog(console::LineWriter& writer) : writer_(writer) {}

  // The line of an answered request; `moved` is what an upload or a
  // download moved, or empty.
  void Answered(const Request& request, int status, std::string_view moved = {});
  // A handler threw `what`; the request is answered 500.
  void HandlerFailed(const Request& request, const std::string& what);
  // Something failed before the request's handler ran (out of memory, a
  // body's sink); the request is answered 500 where it still can be.
  void FailedBeforeHandler();
  // The start notice: the address, and `stopHint` (how the operator stops
  // the service) in parentheses after it when not empty.
  void Serving(const std::string& url, const std::string& stopHint = "");
  // The listening socket on `where` ("ADDRESS:PORT") could not be opened or
  // served; returns the line, which is also the failure's account.
  std::string CannotListen(const std::string& where, const std::string& why);
  std::string CannotStart(const std::string& where);
  // accept failed for a cause that is not the connection bound.
  void CannotAccept(int err);
  // The start of an episode of refused connections.
  void BoundReached(unsigned open, unsigned bound, const std::string& limitedBy,
                    const std::string& cause);
  // The start of an episode of requests refused for the memory budget of
  // `budgetBytes`.
  void BudgetReached(uint64_t budgetBytes);

  console::LineWriter& writer() { return writer_; }

 private:
  console::LineWriter& writer_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_ACCESS_LOG_H_
