#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/http/answer.h"
#include "platform/http/content_coding.h"
#include "platform/http/log.h"
#include "platform/http/request_parser.h"
#include "platform/http/transfer_status.h"
#include "platform/http/transfers.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using error_code = RequestParser::error_code;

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

// The local time for a request line; formatted once a second per thread.
std::string LogTime() {
  thread_local time_t shown = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != shown) {
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%d/%b/%Y %H:%M:%S", &local) == 0) text[0] = '\0';
    shown = now;
  }
  return text;
}

void SetTimeout(int fd, int option, Clock::duration timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (micros <= 0) micros = 1;
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// The bytes received and not used yet. Between requests a small buffer;
// Widen makes room for a body's large reads, Narrow goes back.
class InputBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void Consume(size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // True when the bytes kept fill `limit`: nothing more can be received.
  bool Full(size_t limit) const { return end_ - begin_ >= limit; }
  // Receives what the socket has (blocking), after making room for it within
  // `limit` bytes. recv's result: 0 at the end of the stream, -1 on an error
  // or a timeout.
  ssize_t Receive(int fd, size_t limit) {
    if (end_ == capacity_) MakeRoom(limit);
    ssize_t got;
    do {
      got = ::recv(fd, bytes_.get() + end_, capacity_ - end_, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) end_ += static_cast<size_t>(got);
    return got;
  }
  // At least `capacity` bytes of room, for a body.
  void Widen(size_t capacity) {
    if (capacity > capacity_) Resize(capacity);
  }
  // Adds bytes received elsewhere; the buffer is empty.
  void Append(const char* data, size_t size) {
    Widen(std::max(kHeadStartBytes, size));
    std::memcpy(bytes_.get() + end_, data, size);
    end_ += size;
  }
  // Frees the buffer while it holds nothing.
  void Release() {
    if (!empty() || bytes_ == nullptr) return;
    bytes_.reset();
    capacity_ = 0;
  }
  // Back to the head buffer's size once what is kept fits.
  void Narrow() {
    if (capacity_ > kHeadStartBytes && end_ - begin_ <= kHeadStartBytes) Resize(kHeadStartBytes);
  }

 private:
  void MakeRoom(size_t limit) {
    if (begin_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) {
      Resize(std::min(std::max(capacity_ * 2, kHeadStartBytes), std::max(limit, capacity_)));
    }
  }
  void Resize(size_t capacity) {
    // Not zeroed: only the pages that bytes arrive in become resident.
    std::unique_ptr<char[]> bytes(new char[capacity]);
    size_t size = end_ - begin_;
    if (size > 0) std::memcpy(bytes.get(), bytes_.get() + begin_, size);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
    begin_ = 0;
    end_ = size;
  }

  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The sink of a matched route's body, or null (the body is dropped).
std::shared_ptr<BodySink> SinkFor(const Request& request, const Match& match) {
  if (match.kind != Match::kFound || !match.route->body) return nullptr;
  return match.route->body(request);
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
      : fd_(fd), clientAddress_(clientAddress), context_(context) {}

  void Run();

 private:
  enum class Head { kDone, kRefused, kGone };
  enum class Body { kWhole, kMalformed, kCutOff };

  // One request and its answer; false when the connection ends.
  bool ServeOne();
  Head ReadHead(RequestParser& parser, error_code& ec);
  // Reads the body into `sink`; the bytes received are counted on
  // `progress` when given, and an upload takes the name its sink shows.
  Body ReadBody(RequestParser& parser, BodySink* sink, TransferRegistry::Transfer* progress);
  // Answers and logs; false when the answer could not be written. A file
  // sent is counted as a transfer while it goes, and its log line, written
  // once it has gone, ends with what moved; `received` is what a file upload
  // moved, for its line ("1.2 GiB in 11.3 s"), or empty.
  bool Answer(const Request& request, Response response, Persistence persistence,
              const std::string& received = "");
  // Answers a request whose body is not read, and ends the connection.
  bool AnswerAndClose(const Request& request, Response response);
  // Answers a request before its body: the connection goes on only when no
  // body was announced and the client keeps it.
  bool AnswerEarly(RequestParser& parser, Response response);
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
    AnswerAndClose(request, Response::Error(parser.RefusalStatus(ec, input_.data())));
    return false;
  }
  const bool body = parser.announcesBody();
  std::shared_ptr<BodySink> sink;
  Match match;
  try {
    std::optional<std::string> path = TargetPath(request.target);
    if (!path) return AnswerEarly(parser, Response::Error(400));
    request.path = std::move(*path);
    if (std::optional<Response> refusal = context_.router.Refusal(request)) {
      return AnswerEarly(parser, std::move(*refusal));
    }
    match = context_.router.Find(request.method, request.path);
    sink = SinkFor(request, match);
  } catch (...) {
    ServiceLog().Write("http: request failed before its handler ran");
    return AnswerAndClose(request, Response::Error(500));
  }

  // A file upload shows as a transfer while its body arrives.
  const bool upload = body && sink != nullptr && sink->Shown();
  std::string received;
  if (body) {
    TransferRegistry::Transfer progress;
    if (upload) {
      progress =
          ServiceTransfers().Begin(Direction::kReceive, request.target,
                                   parser.chunked() ? 0 : parser.content_length().value_or(0));
    }
    if (ExpectsContinue(request)) {
      // The client waits for a word before sending the body: only a request
      // that goes to its handler gets it.
      if (match.kind != Match::kFound) {
        return AnswerAndClose(request, context_.router.Dispatch(request, match));
      }
      if (!WriteContinue(fd_)) return false;
    }
    switch (ReadBody(parser, sink.get(), upload ? &progress : nullptr)) {
      case Body::kWhole:
        break;
      case Body::kMalformed:
        return AnswerAndClose(request, Response::Error(400));
      case Body::kCutOff:
        return false;  // nothing to answer; a form cut off stores nothing
    }
    if (upload) {
      received = TransferSummary(progress.done(),
                                 std::chrono::duration<double>(Clock::now() - headDone_).count());
    }
  }  // the upload has arrived: it leaves the transfers

  bool close = false;
  Response response;
  BodyVerdict verdict = sink != nullptr ? sink->Finish() : BodyVerdict{};
  if (verdict.failed) ServiceLog().Write("http: request failed before its handler ran");
  if (verdict.status != 0) {
    response = Response::Error(verdict.status);
    close = verdict.close;
  } else {
    request.body = std::move(sink);
    response = context_.router.Dispatch(request, match);
    // The body's sink (spooled parts) is released now that the handler has
    // taken what it needs.
    request.body.reset();
  }
  Persistence persistence = PersistenceFor(parser, close);
  if (!Answer(request, std::move(response), persistence, received)) return false;
  if (persistence != Persistence::kClose) return true;
  if (!input_.empty()) Linger();
  return false;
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
      // Part of a head: the rest is due within its deadline.
      Clock::time_point now = Clock::now();
      if (!deadline) deadline = now + std::chrono::seconds(context_.headSeconds);
      if (now >= *deadline) return Head::kGone;
      SetTimeout(fd_, SO_RCVTIMEO, std::min<Clock::duration>(*deadline - now, idle));
      timeoutChanged_ = true;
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

Connection::Body Connection::ReadBody(RequestParser& parser, BodySink* sink,
                                      TransferRegistry::Transfer* progress) {
  bool named = false;
  parser.ReadBody(sink);
  size_t capacity = kBodyBufferBytes;
  if (!parser.chunked()) {
    uint64_t length = parser.content_length().value_or(0);
    capacity = static_cast<size_t>(std::min<uint64_t>(length, kBodyBufferBytes));
  }
  input_.Widen(capacity);
  Body outcome = Body::kWhole;
  for (;;) {
    if (!input_.empty()) {
      error_code ec;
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

bool Connection::Answer(const Request& request, Response response, Persistence persistence,
                        const std::string& received) {
  // Generated pages go out gzip-encoded when the client takes it.
  EncodeForClient(request, response);
  const bool withBody = request.method != "HEAD";
  const uint64_t fileBytes = withBody && response.file ? response.fileLength : 0;
  if (withBody) LoadSmallFile(response);
  std::string line = request.clientAddress + " - - [" + LogTime() + "] \"" +
                     LogText(request.method) + " " + LogText(request.target) + " " +
                     LogText(request.version) + "\" " + std::to_string(response.status);
  const bool download = fileBytes > 0 && (response.status == 200 || response.status == 206);
  if (!download) {
    ServiceLog().Write(received.empty() ? line : line + " " + received);
    return WriteAnswer(fd_, response, persistence, withBody);
  }
  // A download: counted while it goes (a small one is in memory by now and
  // goes in one send), logged once it has gone.
  TransferRegistry::Transfer progress;
  if (response.file) progress = ServiceTransfers().Begin(Direction::kSend, request.path, fileBytes);
  const bool written =
      WriteAnswer(fd_, response, persistence, withBody, response.file ? &progress : nullptr);
  const uint64_t sent = response.file ? progress.done() : written ? fileBytes : 0;
  progress = TransferRegistry::Transfer();  // it leaves the transfers before its line shows
  ServiceLog().Write(
      line + " " +
      TransferSummary(sent, std::chrono::duration<double>(Clock::now() - headDone_).count()));
  return written;
}

bool Connection::AnswerAndClose(const Request& request, Response response) {
  if (Answer(request, std::move(response), Persistence::kClose)) Linger();
  return false;
}

bool Connection::AnswerEarly(RequestParser& parser, Response response) {
  if (parser.announcesBody()) return AnswerAndClose(parser.request(), std::move(response));
  Persistence persistence = PersistenceFor(parser, false);
  return Answer(parser.request(), std::move(response), persistence) &&
         persistence != Persistence::kClose;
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
