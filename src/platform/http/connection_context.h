// What every connection of a service shares: the collaborators a
// connection's steps are given (the router, the screen, the log, the
// transfers, the memory budget), its deadlines and the least rate of a
// request body. The connection's loop (connection.h), its body step
// (body_reader.h) and its refusals (reply.h) all read it; none of them owns
// it.
//
// A plain value of references and settings, made once by the service (or a
// test) before the first connection; it outlives every connection, and the
// connections only read it, from many threads at once. What its references
// name says its own thread-safety.
#ifndef PLATFORM_HTTP_CONNECTION_CONTEXT_H_
#define PLATFORM_HTTP_CONNECTION_CONTEXT_H_

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/http/access_log.h"
#include "platform/http/router.h"
#include "platform/http/screen.h"
#include "platform/progress/transfers.h"
#include "platform/resources/memory_budget.h"

namespace http {

// How long a request head may take from its first byte, by default.
constexpr unsigned kHeadSeconds = 30;
// The most a body's buffer holds while the body is read.
constexpr size_t kBodyBufferBytes = 256 * 1024;

// The least rate of a request body (Apache's mod_reqtimeout "body=20,
// MinRate=500"): nothing is asked of it for the grace, then it must have
// brought bytesPerSecond for every second past it. A bytesPerSecond of 0
// asks nothing.
struct BodyRate {
  unsigned graceSeconds = 20;
  unsigned bytesPerSecond = 500;
};

// The clock that times bodies; empty: std::chrono::steady_clock.
using BodyClock = std::function<std::chrono::steady_clock::time_point()>;

// What every connection of a service shares; it outlives them all.
struct ConnectionContext {
  const Router& router;
  const Screen& screen;  // empty: every head passes
  AccessLog& log;
  progress::TransferRegistry& transfers;  // uploads and downloads while they run
  unsigned idleTimeoutSeconds = 120;
  unsigned headSeconds = kHeadSeconds;
  // Where request data held in memory is taken from; null: no budget.
  resources::MemoryBudget* budget = nullptr;
  BodyRate bodyRate{};
  BodyClock bodyClock{};
};

}  // namespace http

#endif  // PLATFORM_HTTP_CONNECTION_CONTEXT_H_
