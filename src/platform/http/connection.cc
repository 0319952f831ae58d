#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/http/body_reader.h"
#include "platform/http/content_coding.h"
#include "platform/http/input_buffer.h"
#include "platform/http/receive_timeout.h"
#include "platform/http/reply.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/progress/status_line.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using error_code = RequestParser::error_code;
using progress::Direction;
using progress::TransferRegistry;

// After an answer that closes the connection with bytes of the client's
// still unread, they are read and dropped for this long at most (and this
// many bytes), so that closing does not reset the connection under the
// answer still on its way.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 * 1024 * 1024;

// The first piece of a head is received on the stack, into this many bytes
// (a browser's head is well under 1 KiB without cookies).
constexpr size_t kFirstPieceBytes = 1024;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keep-alive as the client asked (Beast reads the version and the
// Connection header), unless the engine closes anyway.
Persistence PersistenceFor(RequestParser& parser, bool close) {
  if (close || !parser.keep_alive()) return Persistence::kClose;
  return parser.request().version == "HTTP/1.0" ? Persistence::kKeepAliveRequested
                                                : Persistence::kKeepAlive;
}

class Connection {
 public:
  Connection(int fd, const std::string& clientAddress, const ConnectionContext& context)
      : fd_(fd), clientAddress_(clientAddress), context_(context), input_(context.budget) {}

  void Run();

 private:
  enum class Head { kDone, kRefused, kOverBudget, kGone };

  // One request and its answer; false when the connection ends.
  bool ServeOne();
  // Everything after the head: the route, the body, the answer. Out of line,
  // as ReadHead is: the head's parse and the answer's values never share a
  // frame, so the stack a connection touches, and keeps while it idles,
  // stays small.
  [[gnu::noinline]] bool Respond(RequestParser& parser, Head head, error_code ec);
  // Reads a head within its deadline; the receive timeout is the idle one
  // again when it returns.
  [[gnu::noinline]] Head ReadHead(RequestParser& parser, error_code& ec);
  // Receives a head's first piece and parses it; nullopt when the head is
  // not whole yet (what is left of the piece is then in the buffer).
  std::optional<Head> ReadFirstPiece(RequestParser& parser, error_code& ec);
  // The answer to a head refused before its route is known (a target that
  // cannot be decoded, the screen), or nullopt; the route and the body's
  // sink are found for the others.
  std::optional<Reply> Admit(Request& request, Exchange& exchange);
  // The handler's answer; its exception becomes a plain 500.
  Response Handle(Request& request, Exchange& exchange);
  // Answers and logs; false when the connection ends.
  bool Finish(RequestParser& parser, Reply reply, std::string_view moved = {});
  // Answers and logs; false when the answer could not be written. A file
  // sent is counted as a transfer while it goes, and its log line, written
  // once it has gone, ends with what moved.
  bool Answer(const Request& request, Response& response, Persistence persistence,
              std::string_view moved);
  void Linger();

  const int fd_;
  const std::string& clientAddress_;
  const ConnectionContext& context_;
  InputBuffer input_;
  // The request being served: its storage is reused by the next one.
  Request request_;
  Clock::time_point headDone_;  // when the request's head was whole
};

void Connection::Run() {
  const auto idle = std::chrono::seconds(context_.idleTimeoutSeconds);
  SetSocketTimeout(fd_, SO_RCVTIMEO, idle);
  SetSocketTimeout(fd_, SO_SNDTIMEO, idle);
  while (ServeOne()) {
  }
}

bool Connection::ServeOne() {
  RequestParser parser(request_);
  error_code ec;
  const Head head = ReadHead(parser, ec);
  if (head == Head::kGone) return false;
  headDone_ = Clock::now();
  parser.request().clientAddress.assign(clientAddress_);
  return Respond(parser, head, ec);
}

bool Connection::Respond(RequestParser& parser, Head head, error_code ec) {
  Request& request = parser.request();
  if (head == Head::kRefused) {
    return Finish(parser, Refuse(parser.RefusalStatus(ec, input_.data()), true));
  }
  if (head == Head::kOverBudget) return Finish(parser, OverBudget(context_));
  Exchange exchange;
  if (std::optional<Reply> early = Admit(request, exchange)) {
    // Nothing of an announced body is read: it cannot pass for a request.
    early->close = early->close || parser.announcesBody();
    return Finish(parser, std::move(*early));
  }
  BodyOutcome body = BodyReader(fd_, input_, context_, headDone_).Read(parser, exchange);
  if (body.next == BodyOutcome::Next::kGone) return false;
  if (body.next == BodyOutcome::Next::kRefuse) {
    return Finish(parser, std::move(body.refusal), body.moved);
  }
  const bool close = body.next == BodyOutcome::Next::kHandleUnread;
  return Finish(parser, Reply{Handle(request, exchange), close}, body.moved);
}

Connection::Head Connection::ReadHead(RequestParser& parser, error_code& ec) {
  std::optional<Clock::time_point> deadline;
  const auto idle = std::chrono::seconds(context_.idleTimeoutSeconds);
  ReceiveTimeout timeout(fd_, idle);
  for (;;) {
    if (!input_.empty()) {
      size_t used = parser.Put(input_.data(), ec);
      input_.Consume(used);
      if (ec && ec != boost::beast::http::error::need_more) return Head::kRefused;
      if (parser.is_header_done()) break;
      // Part of a head: the rest is due within its deadline. Empty lines
      // before a request line (ignored) start no head.
      Clock::time_point now = Clock::now();
      if (!deadline && parser.got_some()) {
        deadline = now + std::chrono::seconds(context_.headSeconds);
      }
      if (deadline) {
        if (now >= *deadline) return Head::kGone;
        timeout.Set(std::min<Clock::duration>(*deadline - now, idle));
      }
    }
    if (input_.empty()) {
      std::optional<Head> head = ReadFirstPiece(parser, ec);
      if (head) return *head;
      continue;
    }
    const ssize_t got = input_.Receive(fd_, kMaxHeadBytes);
    if (got == InputBuffer::kOverBudget) return Head::kOverBudget;
    if (got <= 0) return Head::kGone;
  }
  return Head::kDone;
}

std::optional<Connection::Head> Connection::ReadFirstPiece(RequestParser& parser, error_code& ec) {
  // The piece lands in this frame's array (stack the handlers touch anyway);
  // only what the parser leaves is copied into a buffer made for it.
  input_.Release();
  char first[kFirstPieceBytes];
  ssize_t got;
  do {
    got = ::recv(fd_, first, sizeof first, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Head::kGone;
  const std::string_view piece(first, static_cast<size_t>(got));
  const size_t used = parser.Put(piece, ec);
  input_.Append(piece.data() + used, piece.size() - used);
  if (ec && ec != boost::beast::http::error::need_more) return Head::kRefused;
  if (!parser.is_header_done()) return std::nullopt;
  return Head::kDone;
}

std::optional<Reply> Connection::Admit(Request& request, Exchange& exchange) {
  try {
    if (!TargetPathInto(request.target, request.path)) return Refuse(400, false);
    if (context_.screen) {
      if (std::optional<Response> refusal = context_.screen(request)) return Reply{*refusal};
    }
    exchange.match = context_.router.Find(request.method, request.path);
    if (exchange.match.kind == Match::kFound && exchange.match.route->body) {
      exchange.sink = exchange.match.route->body(request, context_.budget, exchange.NameDoor());
    }
  } catch (...) {
    context_.log.FailedBeforeHandler();
    return Refuse(500, true);
  }
  return std::nullopt;
}

Response Connection::Handle(Request& request, Exchange& exchange) {
  // The body's sink (spooled parts, what the form holds) is released once
  // the handler has taken what it needs, before the answer goes.
  struct ReleaseSink {
    Exchange& exchange;
    ~ReleaseSink() { exchange.sink.reset(); }
  } release{exchange};
  // The answer is made where the caller keeps it (no copy of it here).
  try {
    return context_.router.Dispatch(request, exchange.match, exchange.sink.get());
  } catch (const HandlerFailure& failure) {
    context_.log.HandlerFailed(request, failure.what());
    return Response::Error(500, failure.note());
  } catch (const std::exception& error) {
    context_.log.HandlerFailed(request, error.what());
  } catch (...) {
    context_.log.HandlerFailed(request, "unknown exception");
  }
  return Response::Error(500);
}

bool Connection::Finish(RequestParser& parser, Reply reply, std::string_view moved) {
  Persistence persistence = PersistenceFor(parser, reply.close);
  if (!Answer(parser.request(), reply.response, persistence, moved)) return false;
  if (persistence != Persistence::kClose) return true;
  if (reply.close || !input_.empty()) Linger();
  return false;
}

bool Connection::Answer(const Request& request, Response& response, Persistence persistence,
                        std::string_view moved) {
  // Generated pages go out gzip-encoded when the client takes it.
  EncodeForClient(request, response);
  const bool withBody = request.method != "HEAD";
  // The bytes of a file answer (kept in memory or open) that are to go.
  const uint64_t sendBytes = withBody && IsFile(response.body) ? BodyLength(response.body) : 0;
  if (withBody) LoadSmallFile(response);
  const bool download = sendBytes > 0 && (response.status == 200 || response.status == 206);
  if (!download) {
    context_.log.Answered(request, response.status, moved);
    return WriteAnswer(fd_, response, persistence, withBody);
  }
  // A download: an open file is counted on the transfers while it goes (a
  // small one is in memory by now and goes in one send); logged once it has
  // gone, with what moved.
  const bool fromDisk = std::holds_alternative<OpenFile>(response.body);
  TransferRegistry::Transfer progress;
  if (fromDisk) progress = context_.transfers.Begin(Direction::kSend, request.path, sendBytes);
  const bool written =
      WriteAnswer(fd_, response, persistence, withBody, fromDisk ? &progress : nullptr);
  const uint64_t sent = fromDisk ? progress.done() : written ? sendBytes : 0;
  progress = TransferRegistry::Transfer();  // it leaves the transfers before its line shows
  context_.log.Answered(request, response.status,
                        progress::TransferSummary(sent, SecondsSince(headDone_)));
  return written;
}

// Half-closes, then reads and drops what the client still sends, for a
// bounded time, so that the answer reaches it before the connection ends.
void Connection::Linger() {
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  const Clock::time_point end = Clock::now() + kLingerTime;
  size_t dropped = 0;
  input_.Consume(input_.data().size());
  while (dropped < kLingerBytes) {
    Clock::time_point now = Clock::now();
    if (now >= end) return;
    SetSocketTimeout(fd_, SO_RCVTIMEO, end - now);
    ssize_t got = input_.Receive(fd_, kHeadStartBytes);
    if (got <= 0) return;
    dropped += static_cast<size_t>(got);
    input_.Consume(static_cast<size_t>(got));
  }
}

}  // namespace

void ServeConnection(int fd, const std::string& clientAddress, const ConnectionContext& context) {
  try {
    // On the heap, where its request's storage is what the heads need: the
    // stack a connection touches (the head's parse goes deepest) stays
    // within the pages an idle connection keeps.
    auto connection = std::make_unique<Connection>(fd, clientAddress, context);
    connection->Run();
  } catch (...) {
    // Out of memory between requests: the connection ends.
  }
}

}  // namespace http
