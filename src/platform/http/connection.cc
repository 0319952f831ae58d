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

// The first piece of a head is received on the stack, into this many bytes
// (a browser's head is well under 1 KiB without cookies).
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

// The body buffer a body needs: kBodyBufferBytes, or what is buffered and
// what its length says is still to come when that is less.
size_t BodyBufferBytes(const RequestParser& parser, size_t buffered) {
  if (parser.chunked()) return kBodyBufferBytes;
  const uint64_t left = parser.content_length_remaining().value_or(kBodyBufferBytes);
  return static_cast<size_t>(std::min<uint64_t>(kBodyBufferBytes, left + buffered));
}

// A body's least rate (BodyRate) on the body's clock, from the moment it is
// made: the body is due by then plus the grace plus a second for every
// bytesPerSecond received.
class BodyPace {
 public:
  explicit BodyPace(const ConnectionContext& context)
      : clock_(context.bodyClock), rate_(context.bodyRate), start_(Now()) {}

  void Received(size_t bytes) { received_ += bytes; }
  uint64_t received() const { return received_; }
  // How long the body may still take; zero or less: it is late.
  Clock::duration Left() const {
    if (rate_.bytesPerSecond == 0) return Clock::duration::max();
    // Capped at about 30 years, far inside the clock's range.
    const double due =
        std::min(1e9, rate_.graceSeconds + static_cast<double>(received_) / rate_.bytesPerSecond);
    return start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due)) - Now();
  }

 private:
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

  const BodyClock& clock_;
  const BodyRate rate_;
  const Clock::time_point start_;
  uint64_t received_ = 0;
};

// What the loop knows of one request between its head and its answer.
struct Exchange {
  Match match;
  std::shared_ptr<BodySink> sink;  // null: the body, if any, is dropped
  std::string moved;               // what an upload moved, for its log line
};

class Connection {
 public:
  Connection(int fd, const std::string& clientAddress, const ConnectionContext& context)
      : fd_(fd), clientAddress_(clientAddress), context_(context), input_(context.budget) {}

  void Run();

 private:
  enum class Head { kDone, kRefused, kOverBudget, kGone };
  // How a body ends: whole, malformed, cut off, late for its least rate,
  // refused by its sink, or refused the buffer it needed by the budget.
  enum class Body { kWhole, kMalformed, kCutOff, kLate, kRefused, kOverBudget };

  // One request and its answer; false when the connection ends.
  bool ServeOne();
  Head ReadHead(RequestParser& parser, error_code& ec);
  // Receives a head's first piece and parses it; nullopt when the head is
  // not whole yet (what is left of the piece is then in the buffer).
  std::optional<Head> ReadFirstPiece(RequestParser& parser, error_code& ec);
  // The answer to a head refused before its route is known (a target that
  // cannot be decoded, the screen), or nullopt; the route and the body's
  // sink are found for the others.
  std::optional<Reply> Admit(Request& request, Exchange& exchange);
  // Receives the body into the exchange's sink, counted as a transfer when
  // the sink shows it; nullopt when the handler may run. `served` is false
  // when the connection is gone with nothing to answer.
  std::optional<Reply> ReceiveBody(RequestParser& parser, Exchange& exchange, bool& served);
  // The body announced: its buffer taken, the interim answer sent when
  // asked, then the body read into the sink; nullopt when it is whole.
  std::optional<Reply> ReadAnnouncedBody(RequestParser& parser, Exchange& exchange, bool& served);
  Body ReadBody(RequestParser& parser, BodySink* sink, TransferRegistry::Transfer* progress,
                BodyPace& pace);
  // Receives more of a body within the time its pace leaves (and the idle
  // timeout); nullopt while the body goes on (bytes came, or its time is not
  // up yet), else how it ends.
  std::optional<Body> ReceiveMore(const BodyPace& pace);
  // The answer to a request the memory budget refused, and the episode's
  // line when this refusal begins one.
  Reply OverBudget();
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
  // Puts the idle timeout back after a deadline of a head or a body.
  void RestoreIdleTimeout();

  const int fd_;
  const std::string& clientAddress_;
  const ConnectionContext& context_;
  InputBuffer input_;
  // SO_RCVTIMEO holds a head's deadline or what a body has left, not the
  // idle timeout.
  bool timeoutChanged_ = false;
  Clock::time_point headDone_;  // when the request's head was whole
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
  if (head == Head::kOverBudget) return Finish(parser, OverBudget());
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
      std::optional<Head> head = ReadFirstPiece(parser, ec);
      if (head) return *head;
      continue;
    }
    const ssize_t got = input_.Receive(fd_, kMaxHeadBytes);
    if (got == InputBuffer::kOverBudget) return Head::kOverBudget;
    if (got <= 0) return Head::kGone;
  }
  RestoreIdleTimeout();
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
  RestoreIdleTimeout();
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
      exchange.sink = exchange.match.route->body(request, context_.budget);
    }
  } catch (...) {
    context_.log.FailedBeforeHandler();
    return Refuse(500, true);
  }
  return std::nullopt;
}

std::optional<Reply> Connection::ReceiveBody(RequestParser& parser, Exchange& exchange,
                                             bool& served) {
  if (parser.announcesBody()) {
    std::optional<Reply> early = ReadAnnouncedBody(parser, exchange, served);
    if (early || !served) return early;
  }  // the upload has arrived: it leaves the transfers
  BodySink* sink = exchange.sink.get();
  if (sink == nullptr) return std::nullopt;
  BodyVerdict verdict = sink->Finish();
  if (verdict.failed) context_.log.FailedBeforeHandler();
  if (verdict.overBudget) return OverBudget();
  if (verdict.status != 0) return Refuse(verdict.status, verdict.close);
  return std::nullopt;
}

std::optional<Reply> Connection::ReadAnnouncedBody(RequestParser& parser, Exchange& exchange,
                                                   bool& served) {
  BodySink* sink = exchange.sink.get();
  Request& request = parser.request();
  // The client may wait for a word before sending the body: only a request
  // that goes to its handler gets it, once the body's buffer is taken.
  const bool expects = ExpectsContinue(request);
  if (expects && exchange.match.kind != Match::kFound) {
    return Reply{Handle(request, exchange), true};
  }
  if (!input_.Widen(BodyBufferBytes(parser, input_.data().size()))) return OverBudget();
  if (expects && !WriteContinue(fd_)) return served = false, std::nullopt;
  // A file upload shows as a transfer while its body arrives.
  TransferRegistry::Transfer progress;
  const bool shown = sink != nullptr && sink->Shown();
  if (shown) {
    progress = context_.transfers.Begin(Direction::kReceive, request.target,
                                        parser.chunked() ? 0 : parser.content_length().value_or(0));
  }
  BodyPace pace(context_);
  switch (ReadBody(parser, sink, shown ? &progress : nullptr, pace)) {
    case Body::kWhole:
    case Body::kRefused:  // the sink's verdict follows
      break;
    case Body::kMalformed:
      return Refuse(400, true);
    case Body::kCutOff:
      return served = false, std::nullopt;  // nothing to answer; a form cut off stores nothing
    case Body::kLate:
      exchange.sink.reset();  // nothing of a late body is kept
      exchange.moved = progress::TransferSummary(pace.received(), SecondsSince(headDone_));
      return Refuse(408, true);
    case Body::kOverBudget:
      exchange.sink.reset();
      return OverBudget();
  }
  if (shown) exchange.moved = progress::TransferSummary(progress.done(), SecondsSince(headDone_));
  return std::nullopt;
}

Connection::Body Connection::ReadBody(RequestParser& parser, BodySink* sink,
                                      TransferRegistry::Transfer* progress, BodyPace& pace) {
  bool named = false;
  parser.ReadBody(sink);
  Body outcome = Body::kWhole;
  error_code ec;
  for (;;) {
    if (!input_.empty()) {
      size_t used = parser.Put(input_.data(), ec);
      input_.Consume(used);
      pace.Received(used);
      if (progress != nullptr) {
        progress->Add(used);
        if (!named && sink->ShownName() != nullptr) {
          progress->Rename(*sink->ShownName());
          named = true;
        }
      }
      if (parser.is_done()) break;
      if (sink != nullptr && sink->Refused()) {
        outcome = Body::kRefused;
        break;
      }
      if ((ec && ec != boost::beast::http::error::need_more) ||
          (used == 0 && input_.Full(kBodyBufferBytes))) {  // a chunk's line longer than the buffer
        outcome = Body::kMalformed;
        break;
      }
      if (used > 0 && !input_.empty()) continue;
    }
    if (std::optional<Body> end = ReceiveMore(pace)) {
      outcome = *end;
      break;
    }
  }
  RestoreIdleTimeout();
  input_.Narrow();
  return outcome;
}

std::optional<Connection::Body> Connection::ReceiveMore(const BodyPace& pace) {
  const Clock::duration idle = std::chrono::seconds(context_.idleTimeoutSeconds);
  const Clock::duration left = pace.Left();
  if (left <= Clock::duration::zero()) return Body::kLate;
  // The socket's timeout is cut to what the body has left while that is
  // shorter than the idle timeout: the first seconds of a body that keeps
  // up, all of one that trickles.
  if (left < idle) {
    SetTimeout(fd_, SO_RCVTIMEO, left);
    timeoutChanged_ = true;
  } else {
    RestoreIdleTimeout();
  }
  const ssize_t got = input_.Receive(fd_, kBodyBufferBytes);
  if (got > 0) return std::nullopt;
  if (got == InputBuffer::kOverBudget) return Body::kOverBudget;
  const bool timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (!timedOut || left >= idle) return Body::kCutOff;  // gone, or silent for the idle timeout
  // The body's own time ran out: late, or woken before it on the body's clock.
  if (pace.Left() <= Clock::duration::zero()) return Body::kLate;
  return std::nullopt;
}

Reply Connection::OverBudget() {
  if (context_.budget != nullptr && context_.budget->NewEpisode()) {
    context_.log.BudgetReached(context_.budget->bytes());
  }
  Reply reply = Refuse(503, true);
  reply.response.SetHeader("Retry-After", std::to_string(kRetryAfterSeconds));
  return reply;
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

void Connection::RestoreIdleTimeout() {
  if (!timeoutChanged_) return;
  SetTimeout(fd_, SO_RCVTIMEO, std::chrono::seconds(context_.idleTimeoutSeconds));
  timeoutChanged_ = false;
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
