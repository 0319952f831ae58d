// Where a request's body goes: a route that takes bodies supplies a sink for
// each request it matches (Route::body), and the connection loop hands it
// the body's bytes as they arrive, then asks for its verdict. The sink is
// the one that knows what it decoded, so a request with a sink is answered
// by it (Answer), in the route handler's place.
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
struct Response;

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
  // The request's answer once Finish has said ok: the route's own handler
  // given what the body decoded to. Called by Router::Dispatch once the
  // router's own rules have passed; a handler's exception goes to the
  // caller.
  virtual Response Answer(const Request& request) = 0;

  // An upload the operator sees as a transfer while it arrives, and the
  // name it shows once the body says (null until then). The wire holds the
  // transfer (registered before the first byte, counted as bytes arrive,
  // gone when the body ends) and only the sink learns the name from the
  // bytes, so the two meet here.
  virtual bool Shown() const { return false; }
  virtual const std::string* ShownName() const { return nullptr; }
};

// Makes the sink of one request from its head; null: the body is dropped.
// What the sink holds is taken from `budget` (null: no budget), which
// outlives it.
using BodySinkFactory =
    std::function<std::unique_ptr<BodySink>(const Request& head, resources::MemoryBudget* budget)>;

}  // namespace http

#endif  // PLATFORM_HTTP_BODY_SINK_H_
