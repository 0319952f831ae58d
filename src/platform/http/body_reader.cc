#include "platform/http/body_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/http/response_writer.h"
#include "platform/progress/status_line.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using error_code = RequestParser::error_code;
using progress::Direction;
using progress::TransferRegistry;

// The body buffer a body needs: kBodyBufferBytes, or what is buffered and
// what its length says is still to come when that is less.
size_t BodyBufferBytes(const RequestParser& parser, size_t buffered) {
  if (parser.chunked()) return kBodyBufferBytes;
  const uint64_t left = parser.content_length_remaining().value_or(kBodyBufferBytes);
  return static_cast<size_t>(std::min<uint64_t>(kBodyBufferBytes, left + buffered));
}

BodyOutcome Refused(Reply refusal, std::string moved = "") {
  return {BodyOutcome::Next::kRefuse, std::move(refusal), std::move(moved)};
}

BodyOutcome Next(BodyOutcome::Next next) { return {next, Reply{}, ""}; }

}  // namespace

bool ExpectsContinue(const Request& request) {
  std::optional<std::string_view> expect = request.Header("Expect");
  return expect && request.version == "HTTP/1.1" &&
         text::EqualsIgnoreCase(text::TrimSpaceAndTab(*expect), "100-continue");
}

// A body's least rate (BodyRate) on the body's clock, from the moment it is
// made: the body is due by then plus the grace plus a second for every
// bytesPerSecond received.
class BodyReader::Pace {
 public:
  explicit Pace(const ConnectionContext& context)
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

BodyOutcome BodyReader::Read(RequestParser& parser, Exchange& exchange) {
  BodyOutcome outcome;
  if (parser.announcesBody()) {
    outcome = ReadAnnounced(parser, exchange);
    if (outcome.next != BodyOutcome::Next::kHandle) return outcome;
  }  // the upload has arrived: it left the transfers
  BodySink* sink = exchange.sink.get();
  if (sink == nullptr) return outcome;
  BodyVerdict verdict = sink->Finish();
  if (verdict.failed) context_.log.FailedBeforeHandler();
  if (verdict.overBudget) return Refused(OverBudget(context_), std::move(outcome.moved));
  if (verdict.status != 0) {
    return Refused(Refuse(verdict.status, verdict.close), std::move(outcome.moved));
  }
  return outcome;
}

BodyOutcome BodyReader::ReadAnnounced(RequestParser& parser, Exchange& exchange) {
  BodySink* sink = exchange.sink.get();
  Request& request = parser.request();
  // The client may wait for a word before sending the body: only a request
  // that goes to its handler gets it, once the body's buffer is taken.
  const bool expects = ExpectsContinue(request);
  if (expects && exchange.match.kind != Match::kFound) {
    return Next(BodyOutcome::Next::kHandleUnread);
  }
  if (!input_.Widen(BodyBufferBytes(parser, input_.data().size()))) {
    return Refused(OverBudget(context_));
  }
  if (expects && !WriteContinue(fd_)) return Next(BodyOutcome::Next::kGone);
  // A file upload shows as a transfer while its body arrives, and leaves the
  // transfers when it ends, however it ends.
  TransferRegistry::Transfer& upload = exchange.upload;
  struct EndUpload {
    TransferRegistry::Transfer& upload;
    ~EndUpload() { upload = TransferRegistry::Transfer(); }
  } end{upload};
  const bool shown = sink != nullptr && exchange.match.route->showsUploads;
  if (shown) {
    upload = context_.transfers.Begin(Direction::kReceive, request.target,
                                      parser.chunked() ? 0 : parser.content_length().value_or(0));
  }
  Pace pace(context_);
  switch (ReadBody(parser, sink, shown ? &upload : nullptr, pace)) {
    case Body::kWhole:
    case Body::kRefused:  // the sink's verdict follows
      break;
    case Body::kMalformed:
      return Refused(Refuse(400, true));
    case Body::kCutOff:  // nothing to answer; a form cut off stores nothing
      return Next(BodyOutcome::Next::kGone);
    case Body::kLate:
      exchange.sink.reset();  // nothing of a late body is kept
      return Refused(Refuse(408, true),
                     progress::TransferSummary(pace.received(), SecondsSinceHead()).str());
    case Body::kOverBudget:
      exchange.sink.reset();
      return Refused(OverBudget(context_));
  }
  BodyOutcome whole;
  if (shown) whole.moved = progress::TransferSummary(upload.done(), SecondsSinceHead()).str();
  return whole;
}

BodyReader::Body BodyReader::ReadBody(RequestParser& parser, BodySink* sink,
                                      TransferRegistry::Transfer* shown, Pace& pace) {
  ReceiveTimeout timeout(fd_, std::chrono::seconds(context_.idleTimeoutSeconds));
  parser.ReadBody(sink);
  Body outcome = Body::kWhole;
  error_code ec;
  for (;;) {
    if (!input_.empty()) {
      size_t used = parser.Put(input_.data(), ec);
      input_.Consume(used);
      pace.Received(used);
      if (shown != nullptr) shown->Add(used);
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
    if (std::optional<Body> end = ReceiveMore(pace, timeout)) {
      outcome = *end;
      break;
    }
  }
  timeout.Restore();
  input_.Narrow();
  return outcome;
}

std::optional<BodyReader::Body> BodyReader::ReceiveMore(const Pace& pace, ReceiveTimeout& timeout) {
  const Clock::duration idle = std::chrono::seconds(context_.idleTimeoutSeconds);
  const Clock::duration left = pace.Left();
  if (left <= Clock::duration::zero()) return Body::kLate;
  // The socket's timeout is cut to what the body has left while that is
  // shorter than the idle timeout: the first seconds of a body that keeps
  // up, all of one that trickles.
  if (left < idle) {
    timeout.Set(left);
  } else {
    timeout.Restore();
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

double BodyReader::SecondsSinceHead() const {
  return std::chrono::duration<double>(Clock::now() - headDone_).count();
}

}  // namespace http
