// Writing one answer on a connected stream socket: the status line, the
// response's headers and the ones the engine adds (Date, Content-Length,
// Connection), then the body: one sendmsg for the head and a body in memory,
// the head then a sendfile loop for a file.
//
// Stateless but for a per-thread cache of the Date value; any thread may
// write its own connection's answers. Writes wait for room: a socket that
// takes nothing for its send timeout (SO_SNDTIMEO), counted from the last
// byte it took, ends the answer with false, and SIGPIPE is never raised by
// sendmsg (MSG_NOSIGNAL); the connection threads block SIGPIPE for sendfile.
#ifndef PLATFORM_HTTP_RESPONSE_WRITER_H_
#define PLATFORM_HTTP_RESPONSE_WRITER_H_

#include <cstdint>
#include <string>

#include "platform/http/message.h"
#include "platform/progress/transfers.h"

namespace http {

// What the Connection header says.
enum class Persistence {
  kKeepAlive,           // HTTP/1.1 kept open: no header
  kKeepAliveRequested,  // HTTP/1.0 that asked for it: "Connection: keep-alive"
  kClose,               // "Connection: close", the connection ends after the answer
};

// The status line and headers of `response` and the empty line after them.
// Content-Length is left out for 1xx, 204 and 304 answers; Date is added
// unless the response has one.
std::string AnswerHead(const Response& response, Persistence persistence);
// The same, added to `head`.
void AppendAnswerHead(std::string& head, const Response& response, Persistence persistence);

// An open file's body of kSmallFileBytes or less is read (one pread) into
// kept bytes of the answer's own, so it goes out with its head in one call;
// a file that cannot be read turns the answer into a 500. Other answers
// (text, bytes kept already, a larger file) are left as they are.
void LoadSmallFile(Response& response);

// Writes `response` on `fd`: head and, when `withBody` (not for HEAD), the
// body. False when the peer is gone or the socket took nothing for its send
// timeout: the connection cannot go on. An open file's bytes are counted on
// `progress` as they go (when given), in pieces of at most kSendPieceBytes.
bool WriteAnswer(int fd, const Response& response, Persistence persistence, bool withBody,
                 progress::TransferRegistry::Transfer* progress = nullptr);

// The most one sendfile call sends, so that progress shows as it goes.
constexpr uint64_t kSendPieceBytes = 1024 * 1024;

// "HTTP/1.1 100 Continue": the client may send the body it announced.
bool WriteContinue(int fd);

}  // namespace http

#endif  // PLATFORM_HTTP_RESPONSE_WRITER_H_
