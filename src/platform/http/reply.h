// An answer the engine decides itself (a refusal, a 503 of the memory
// budget), and whether the connection ends after it. Every such answer of
// a connection's loop is a Reply that goes through one place.
#ifndef PLATFORM_HTTP_REPLY_H_
#define PLATFORM_HTTP_REPLY_H_

#include "platform/http/connection_context.h"
#include "platform/http/message.h"

namespace http {

// What a 503 of the memory budget asks the client to wait before it tries
// again.
constexpr unsigned kRetryAfterSeconds = 10;

// An answer, and whether the connection ends after it (then what the client
// still sends is read and dropped for a moment).
struct Reply {
  Response response;
  bool close = false;
};

// The plain error page of `status`.
inline Reply Refuse(int status, bool close) { return {Response::Error(status), close}; }

// The answer to a request the memory budget refused (503 with Retry-After,
// then close), and the episode's line on `context`'s log when this refusal
// begins one.
Reply OverBudget(const ConnectionContext& context);

}  // namespace http

#endif  // PLATFORM_HTTP_REPLY_H_
