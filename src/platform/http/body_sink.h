// Where a request's body goes: a route that takes bodies supplies a sink for
// each request it matches (Route::body), and the connection loop hands it
// the body's bytes as they arrive, then asks for its verdict. The sink takes
// bytes and finishes; it never answers: once its verdict is ok, the route's
// handler answers, given the request and the sink (Router::Dispatch), and
// takes from it what it decoded.
//
// A sink never throws from Write: a failure of its own (out of memory, a
// spool that cannot be made) is kept and reported by Finish. A body cut off
// before its end is never finished: the sink is destroyed and must leave
// nothing behind. One sink per request; used by one connection thread.
//
// Memory: what a sink keeps of the body (text, buffers) it takes from the
// service's memory budget (resources/memory_budget.h) before holding it, and gives
// back when it is destroyed. When the budget refuses, the sink is Refused:
// the loop reads no more of the body and answers its verdict at once.
#ifndef PLATFORM_HTTP_BODY_SINK_H_
#define PLATFORM_HTTP_BODY_SINK_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace resources {
class MemoryBudget;
}  // namespace resources

namespace http {

struct Request;

// What a finished body means for its request.
struct BodyVerdict {
  int status = 0;       // 0: the handler runs; else the request is answered with this status
  bool close = false;   // the connection ends after that answer
  bool failed = false;  // the sink itself failed (the service logs it)
  // The memory budget refused what the body needed: answered as every
  // refusal of the budget is (503, Retry-After, the connection closed).
  bool overBudget = false;
};

class BodySink {
 public:
  virtual ~BodySink() = default;

  // The next bytes of the body, in order.
  virtual void Write(std::string_view bytes) = 0;
  // True once the rest of the body is of no use (a limit passed): the loop
  // reads it and drops it.
  virtual bool Full() const { return false; }
  // True once the memory budget has refused what the body needed: the loop
  // reads no more of it and asks Finish for the verdict at once.
  virtual bool Refused() const { return false; }
  // The whole body has arrived, or the sink is Refused. Once only.
  virtual BodyVerdict Finish() = 0;
};

// The one door between a sink and the transfer the operator sees while an
// upload arrives (Route::showsUploads): the wire registers the transfer
// before the first byte and counts the bytes, and only the sink learns the
// upload's name from them. The sink calls it at most once, from Write, on
// the connection's thread, when it knows the name; the transfer is renamed.
// Calling it when no transfer is shown does nothing.
using UploadNamed = std::function<void(const std::string& name)>;

// Makes the sink of one request from its head; null: the body is dropped.
// What the sink holds is taken from `budget` (null: no budget), which
// outlives it; `named` is the door to the upload's shown name, which
// outlives the sink.
using BodySinkFactory = std::function<std::unique_ptr<BodySink>(
    const Request& head, resources::MemoryBudget* budget, UploadNamed named)>;

}  // namespace http

#endif  // PLATFORM_HTTP_BODY_SINK_H_
