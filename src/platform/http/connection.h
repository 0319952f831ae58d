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
//   - a body must keep its least rate (BodyRate): it is due, on the body's
//     clock, by its start plus the grace plus one second for every
//     bytesPerSecond of it received. A body late by that is answered 408
//     and its connection closed; its sink is dropped unfinished (a form
//     stores nothing). A body that keeps up is never cut, however long.
//
// Memory: the connection keeps one Request, whose strings and fields the
// next head refills (a repeated request takes nothing from the heap), on the
// heap with the connection, so its thread's stack stays small. Between
// requests no buffer (the first piece of a head is received and parsed on
// the stack: a head that comes whole in it, with nothing after it, takes no
// buffer at all); else a head buffer of kHeadStartBytes while a request is
// read (grown up to kMaxHeadBytes for a larger head); while a body is read, a
// buffer of up to kBodyBufferBytes (no more than what the body still brings
// when its length is known) that is freed when the body ends. What grows
// past kHeadStartBytes, and what a body's sink keeps, is taken from the
// memory budget (resources/memory_budget.h) first. A request the budget cannot take
// is answered 503 with Retry-After before it takes more, and its connection
// closed; the first such refusal of an episode writes one line on the log.
//
// The body is read by its own step (body_reader.h); the receive timeout is
// cut and put back by a scoped owner (receive_timeout.h).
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

#include <string>

#include "platform/http/connection_context.h"

namespace http {

// Serves requests on `fd`, a connected blocking stream socket, until the
// client closes, a deadline passes or an answer closes the connection.
// `clientAddress` is what the log lines and handlers see.
void ServeConnection(int fd, const std::string& clientAddress, const ConnectionContext& context);

}  // namespace http

#endif  // PLATFORM_HTTP_CONNECTION_H_
