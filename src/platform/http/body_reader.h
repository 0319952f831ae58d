// A request's body, from the end of its head to the moment its handler may
// run: the step of a connection's loop between Admit and Handle.
//
// When a body is announced: a request that expects 100-continue but has no
// route is not read (its handler answers and the connection closes); else
// the body's buffer is taken (refused by the memory budget: 503), the
// interim answer sent when asked, and the body read into the exchange's sink
// (or dropped when there is none), shown as a transfer while it arrives when
// its route shows uploads (renamed when the sink names it). A body must keep its least rate
// (BodyRate, on the context's body clock): one late is answered 408 and its sink dropped; one
// malformed is answered 400; one cut off, or silent for the idle timeout,
// ends the connection with nothing to answer. The socket's receive timeout
// is cut to what the body has left while that is shorter than the idle
// timeout, and is the idle timeout again when the body ends; the body's
// buffer is given back. Then the sink's verdict: ok, or its refusal.
//
// One BodyReader per body, on the connection's thread.
#ifndef PLATFORM_HTTP_BODY_READER_H_
#define PLATFORM_HTTP_BODY_READER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/body_sink.h"
#include "platform/http/connection_context.h"
#include "platform/http/input_buffer.h"
#include "platform/http/receive_timeout.h"
#include "platform/http/reply.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"
#include "platform/progress/transfers.h"

namespace http {

// What a request's Expect header asks for: true for "100-continue" (any
// case) in an HTTP/1.1 request, which gets the interim answer when the body
// will be read.
bool ExpectsContinue(const Request& request);

// What the loop knows of one request between its head and its answer. Not
// copied or moved: the door it gives a sink points at it.
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The door a sink is given to name its upload (body_sink.h): it renames
  // `upload`, while the body is shown.
  UploadNamed NameDoor() {
    return [this](const std::string& name) { upload.Rename(name); };
  }

  Match match;
  std::unique_ptr<BodySink> sink;  // null: the body, if any, is dropped
  // The upload the operator sees while the body arrives, when its route
  // shows uploads: registered before the first byte, gone when the body ends.
  progress::TransferRegistry::Transfer upload;
};

// How a request's body ended, and what comes next.
struct BodyOutcome {
  enum class Next {
    kHandle,        // the body is whole (or there was none): the handler answers
    kHandleUnread,  // the body was not read: the handler answers, then close
    kRefuse,        // `refusal` answers instead of the handler
    kGone,          // the connection ends with nothing to answer
  };
  Next next = Next::kHandle;
  Reply refusal;
  std::string moved;  // what an upload moved, for its log line; else empty
};

class BodyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads from `fd` through `input`; `headDone`: when the request's head was
  // whole (an upload's time in its log line counts from it).
  BodyReader(int fd, InputBuffer& input, const ConnectionContext& context,
             Clock::time_point headDone)
      : fd_(fd), input_(input), context_(context), headDone_(headDone) {}

  // Receives the body `parser`'s head announced into `exchange`'s sink (a
  // late or over-budget body's sink is dropped) and takes the sink's verdict.
  BodyOutcome Read(RequestParser& parser, Exchange& exchange);

 private:
  // How reading a body ends: whole, malformed, cut off, late for its least
  // rate, refused by its sink, or refused the buffer it needed by the budget.
  enum class Body { kWhole, kMalformed, kCutOff, kLate, kRefused, kOverBudget };
  class Pace;

  BodyOutcome ReadAnnounced(RequestParser& parser, Exchange& exchange);
  Body ReadBody(RequestParser& parser, BodySink* sink, progress::TransferRegistry::Transfer* shown,
                Pace& pace);
  // Receives more of a body within the time its pace leaves (and the idle
  // timeout); nullopt while the body goes on (bytes came, or its time is not
  // up yet), else how it ends.
  std::optional<Body> ReceiveMore(const Pace& pace, ReceiveTimeout& timeout);
  double SecondsSinceHead() const;

  const int fd_;
  InputBuffer& input_;
  const ConnectionContext& context_;
  const Clock::time_point headDone_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_BODY_READER_H_
