#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/http/content_coding.h"
#include "platform/http/input_buffer.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/progress/status_line.h"
#include "platform/text/ascii.h"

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

// The first piece of a head is received on the stack, into this many bytes:
// what common clients send (a browser's head is well under 1 KiB without
// cookies); a longer head takes a second read into the head buffer.
constexpr size_t kFirstPieceBytes = 1024;

void SetTimeout(int fd, int option, Clock::duration timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (micros <= 0) micros = 1;
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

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

// An answer decided by the engine, and whether the connection ends after it
// (then what the client still sends is read and dropped for a moment).
struct Reply {
  Response response;
  bool close = false;
};

Reply Refuse(int status, bool close) { return {Response::Error(status), close}; }

// What the loop knows of one request between its head and its answer.
struct Exchange {
  Match match;
  std::shared_ptr<BodySink> sink;  // null: the body, if any, is dropped
  std::string moved;               // what an upload moved, for its log line
};

class Connection {
 public:
  Connection(int fd, const std::string& clientAddress, const ConnectionContext& context)
      : fd_(fd), clientAddress_(clientAddress), context_(context) {}

  void Run();

 private:
  enum class Head { kDone, kRefused, kGone };
  enum class Body { kWhole, kMalformed, kCutOff };

  // One request and its answer; false when the connection ends.
  bool ServeOne();
  Head ReadHead(RequestParser& parser, error_code& ec);
  // The answer to a head refused before its route is known (a target that
  // cannot be decoded, the screen), or nullopt; the route and the body's
  // sink are found for the others.
  std::optional<Reply> Admit(Request& request, Exchange& exchange);
  // Receives the body into the exchange's sink, counted as a transfer when
  // the sink shows it; nullopt when the handler may run. `served` is false
  // when the connection is gone with nothing to answer.
  std::optional<Reply> ReceiveBody(RequestParser& parser, Exchange& exchange, bool& served);
  Body ReadBody(RequestParser& parser, BodySink* sink, TransferRegistry::Transfer* progress);
  // The handler's answer; its exception becomes a plain 500.
  Response Handle(Request& request, Exchange& exchange);
  // Answers and logs; false when the connection ends.
  bool Finish(RequestParser& parser, Reply reply, const std::string& moved = "");
  // Answers and logs; false when the answer could not be written. A file
  // sent is counted as a transfer while it goes, and its log line, written
  // once it has gone, ends with what moved.
  bool Answer(const Request& request, Response response, Persistence persistence,
              const std::string& moved);
  void Linger();

  const int fd_;
  const std::string& clientAddress_;
  const ConnectionContext& context_;
  InputBuffer input_;
  bool timeoutChanged_ = false;  // SO_RCVTIMEO holds a head's deadline
  Clock::time_point headDone_;   // when the request's head was whole
};

void Connection::Run() {
  const auto idle = std::chrono::seconds(context_.idleTimeoutSeconds);
  SetTimeout(fd_, SO_RCVTIMEO, idle);
  SetTimeout(fd_, SO_SNDTIMEO, idle);
  while (ServeOne()) {
  }
}

bool Connection::ServeOne() {
  RequestParser parser;
  error_code ec;
  Head head = ReadHead(parser, ec);
  if (head == Head::kGone) return false;
  headDone_ = Clock::now();
  Request& request = parser.request();
  request.clientAddress = clientAddress_;
  if (head == Head::kRefused) {
    return Finish(parser, Refuse(parser.RefusalStatus(ec, input_.data()), true));
  }
  Exchange exchange;
  if (std::optional<Reply> early = Admit(request, exchange)) {
    // Nothing of an announced body is read: it cannot pass for a request.
    early->close = early->close || parser.announcesBody();
    return Finish(parser, std::move(*early));
  }
  bool served = true;
  if (std::optional<Reply> refused = ReceiveBody(parser, exchange, served)) {
    return Finish(parser, std::move(*refused), exchange.moved);
  }
  if (!served) return false;
  return Finish(parser, Reply{Handle(request, exchange)}, exchange.moved);
}

Connection::Head Connection::ReadHead(RequestParser& parser, error_code& ec) {
  std::optional<Clock::time_point> deadline;
  const auto idle = std::chrono::seconds(context_.idleTimeoutSeconds);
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
        SetTimeout(fd_, SO_RCVTIMEO, std::min<Clock::duration>(*deadline - now, idle));
        timeoutChanged_ = true;
      }
    }
    if (input_.empty()) {
      // Between requests the connection holds no buffer: the first piece of
      // a head lands in this frame's array (stack the handlers touch anyway)
      // and is copied into a buffer made for this request.
      input_.Release();
      char first[kFirstPieceBytes];
      ssize_t got;
      do {
        got = ::recv(fd_, first, sizeof first, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return Head::kGone;
      input_.Append(first, static_cast<size_t>(got));
      continue;
    }
    if (input_.Receive(fd_, kMaxHeadBytes) <= 0) return Head::kGone;
  }
  if (timeoutChanged_) {
    SetTimeout(fd_, SO_RCVTIMEO, idle);
    timeoutChanged_ = false;
  }
  return Head::kDone;
}

std::optional<Reply> Connection::Admit(Request& request, Exchange& exchange) {
  try {
    std::optional<std::string> path = TargetPath(request.target);
    if (!path) return Refuse(400, false);
    request.path = std::move(*path);
    if (context_.screen) {
      if (std::optional<Response> refusal = context_.screen(request)) return Reply{*refusal};
    }
    exchange.match = context_.router.Find(request.method, request.path);
    if (exchange.match.kind == Match::kFound && exchange.match.route->body) {
      exchange.sink = exchange.match.route->body(request);
    }
  } catch (...) {
    context_.log.FailedBeforeHandler();
    return Refuse(500, true);
  }
  return std::nullopt;
}

std::optional<Reply> Connection::ReceiveBody(RequestParser& parser, Exchange& exchange,
                                             bool& served) {
  BodySink* sink = exchange.sink.get();
  if (parser.announcesBody()) {
    Request& request = parser.request();
    if (ExpectsContinue(request)) {
      // The client waits for a word before sending the body: only a request
      // that goes to its handler gets it.
      if (exchange.match.kind != Match::kFound) return Reply{Handle(request, exchange), true};
      if (!WriteContinue(fd_)) return served = false, std::nullopt;
    }
    // A file upload shows as a transfer while its body arrives.
    TransferRegistry::Transfer progress;
    const bool shown = sink != nullptr && sink->Shown();
    if (shown) {
      progress =
          context_.transfers.Begin(Direction::kReceive, request.target,
                                   parser.chunked() ? 0 : parser.content_length().value_or(0));
    }
    switch (ReadBody(parser, sink, shown ? &progress : nullptr)) {
      case Body::kWhole:
        break;
      case Body::kMalformed:
        return Refuse(400, true);
      case Body::kCutOff:
        return served = false, std::nullopt;  // nothing to answer; a form cut off stores nothing
    }
    if (sink != nullptr && sink->Shown()) {
      exchange.moved = progress::TransferSummary(progress.done(), SecondsSince(headDone_));
    }
  }  // the upload has arrived: it leaves the transfers
  if (sink == nullptr) return std::nullopt;
  BodyVerdict verdict = sink->Finish();
  if (verdict.failed) context_.log.FailedBeforeHandler();
  if (verdict.status != 0) return Refuse(verdict.status, verdict.close);
  return std::nullopt;
}

Connection::Body Connection::ReadBody(RequestParser& parser, BodySink* sink,
                                      TransferRegistry::Transfer* progress) {
  bool named = false;
  parser.ReadBody(sink);
  input_.Widen(kBodyBufferBytes);
  Body outcome = Body::kWhole;
  error_code ec;
  for (;;) {
    if (!input_.empty()) {
      size_t used = parser.Put(input_.data(), ec);
      input_.Consume(used);
      if (progress != nullptr) {
        progress->Add(used);
        if (!named && sink->ShownName() != nullptr) {
          progress->Rename(*sink->ShownName());
          named = true;
        }
      }
      if (parser.is_done()) break;
      if (ec && ec != boost::beast::http::error::need_more) {
        outcome = Body::kMalformed;
        break;
      }
      if (used == 0 && input_.Full(kBodyBufferBytes)) {
        outcome = Body::kMalformed;  // a chunk's line longer than the buffer
        break;
      }
      if (used > 0 && !input_.empty()) continue;
    }
    if (input_.Receive(fd_, kBodyBufferBytes) <= 0) {
      outcome = Body::kCutOff;
      break;
    }
  }
  input_.Narrow();
  return outcome;
}

Response Connection::Handle(Request& request, Exchange& exchange) {
  request.body = std::move(exchange.sink);
  Response response;
  try {
    response = context_.router.Dispatch(request, exchange.match);
  } catch (const std::exception& error) {
    context_.log.HandlerFailed(request, error.what());
    response = Response::Error(500);
  } catch (...) {
    context_.log.HandlerFailed(request, "unknown exception");
    response = Response::Error(500);
  }
  // The body's sink (spooled parts) is released now that the handler has
  // taken what it needs.
  request.body.reset();
  return response;
}

bool Connection::Finish(RequestParser& parser, Reply reply, const std::string& moved) {
  Persistence persistence = PersistenceFor(parser, reply.close);
  if (!Answer(parser.request(), std::move(reply.response), persistence, moved)) return false;
  if (persistence != Persistence::kClose) return true;
  if (reply.close || !input_.empty()) Linger();
  return false;
}

bool Connection::Answer(const Request& request, Response response, Persistence persistence,
                        const std::string& moved) {
  // Generated pages go out gzip-encoded when the client takes it.
  EncodeForClient(request, response);
  const bool withBody = request.method != "HEAD";
  const uint64_t fileBytes = withBody && response.file ? response.fileLength : 0;
  if (withBody) LoadSmallFile(response);
  const bool download = fileBytes > 0 && (response.status == 200 || response.status == 206);
  if (!download) {
    context_.log.Answered(request, response.status, moved);
    return WriteAnswer(fd_, response, persistence, withBody);
  }
  // A download: counted while it goes (a small one is in memory by now and
  // goes in one send), logged once it has gone.
  TransferRegistry::Transfer progress;
  if (response.file) progress = context_.transfers.Begin(Direction::kSend, request.path, fileBytes);
  const bool written =
      WriteAnswer(fd_, response, persistence, withBody, response.file ? &progress : nullptr);
  const uint64_t sent = response.file ? progress.done() : written ? fileBytes : 0;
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
    SetTimeout(fd_, SO_RCVTIMEO, end - now);
    ssize_t got = input_.Receive(fd_, kHeadStartBytes);
    if (got <= 0) return;
    dropped += static_cast<size_t>(got);
    input_.Consume(static_cast<size_t>(got));
  }
}

}  // namespace

bool ExpectsContinue(const Request& request) {
  std::optional<std::string> expect = request.Header("Expect");
  return expect && request.version == "HTTP/1.1" &&
         text::EqualsIgnoreCase(text::TrimSpaceAndTab(*expect), "100-continue");
}

void ServeConnection(int fd, const std::string& clientAddress, const ConnectionContext& context) {
  Connection connection(fd, clientAddress, context);
  try {
    connection.Run();
  } catch (...) {
    // Out of memory between requests: the connection ends.
  }
}

}  // namespace http
