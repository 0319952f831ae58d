// One connection's loop: read a head, decide, read the body if wanted,
// answer, then the next request or close, on any connected stream socket
// (a TCP connection from the listener, one end of a socketpair in tests).
//
// The loop blocks in recv and send; its deadlines are socket timeouts set on
// the descriptor (SO_RCVTIMEO, SO_SNDTIMEO):
//   - a connection silent for the idle timeout, between requests, in a body
//     or while an answer is taken, is closed;
//   - a request head must be whole within the head deadline of its first
//     byte (a head that arrives in one piece costs no extra system call);
// Nothing is answered when a deadline passes or the client goes away.
//
// Memory: between requests no buffer (the first piece of a head is received
// on the stack); a head buffer of kHeadStartBytes while a request is read
// (grown up to kMaxHeadBytes for a larger head); while a body is read, a
// buffer of up to kBodyBufferBytes that is freed when the body ends.
//
// Every answer goes through one place: the engine's headers added
// (response_writer.h), one line on the access log. A request is refused
// before any of its body is read when its head is (request_parser.h), when
// its target holds "%00", or when the screen answers it; the connection is
// then closed when a body was announced. A body's sink may refuse the
// request once the body is in (body_sink.h). Anything thrown outside a
// handler is logged as a failure before the handler and answered 500 where
// an answer is still possible; a handler's exception is logged with its
// message and answered 500; nothing escapes.
//
// ServeConnection may run on many threads at once, one per descriptor; it
// does not close `fd`.
#ifndef PLATFORM_HTTP_CONNECTION_H_
#define PLATFORM_HTTP_CONNECTION_H_

#include <cstddef>
#include <string>

#include "platform/http/access_log.h"
#include "platform/http/router.h"
#include "platform/http/screen.h"
#include "platform/progress/transfers.h"

namespace http {

constexpr unsigned kHeadSeconds = 30;
constexpr size_t kBodyBufferBytes = 256 * 1024;

// What every connection of a service shares; it outlives them all.
struct ConnectionContext {
  const Router& router;
  const Screen& screen;  // empty: every head passes
  AccessLog& log;
  progress::TransferRegistry& transfers;  // uploads and downloads while they run
  unsigned idleTimeoutSeconds = 120;
  unsigned headSeconds = kHeadSeconds;
};

// Serves requests on `fd`, a connected blocking stream socket, until the
// client closes, a deadline passes or an answer closes the connection.
// `clientAddress` is what the log lines and handlers see.
void ServeConnection(int fd, const std::string& clientAddress, const ConnectionContext& context);

// What a request's Expect header asks for: true for "100-continue" (any
// case), which gets the interim answer when the body will be read.
bool ExpectsContinue(const Request& request);

}  // namespace http

#endif  // PLATFORM_HTTP_CONNECTION_H_
