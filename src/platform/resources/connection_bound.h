// How many connections the service takes at once, derived from what the
// process can hold.
//
// Every connection has a thread of its own and a socket; while it answers it
// may hold a file open and use some memory of its own. The bound is the
// smallest of what the open-file limit, the thread limits and the memory
// allow, so that the connections already taken keep being served when it is
// reached.
#ifndef PLATFORM_RESOURCES_CONNECTION_BOUND_H_
#define PLATFORM_RESOURCES_CONNECTION_BOUND_H_

#include <cstdint>
#include <string>

#include "platform/resources/process_limits.h"

namespace resources {

struct ConnectionBound {
  unsigned connections = 0;
  std::string limitedBy;  // what decided it: "open files", "threads", "memory", ...
};

// What one connection may need, and what the process keeps for itself.
struct ConnectionCosts {
  uint64_t reservedFiles = 64;       // listening socket, standard streams, folder walks
  uint64_t reservedThreads = 64;     // the process's own, and the rest of the system's
  uint64_t reservedMappings = 1024;  // libraries, heaps
  uint64_t mappingsEach = 2;         // a thread's stack and its guard page
  // What a busy connection holds besides what it takes from the memory
  // budget of request data (memory_budget.h: grown head buffers, body
  // buffers, a form's text, a spooled part's buffer), which is bounded for
  // all connections together, at most 1/64 of memory: the touched pages of
  // its stack (12 KiB on an idle connection), its first head buffer (2 KiB),
  // the head as parsed (up to 16 KiB), a form decoder's passing buffers (a
  // 16 KiB piece and a name or a part's headers of up to 16 KiB), and the
  // allocator's share. Measured 14 KiB idle and 16 to 44 KiB busy
  // (bench/hostile's stalled bodies among them, 2026-12-16); 128 KiB leaves
  // a margin.
  uint64_t memoryEach = 128 * 1024;
  uint64_t ceiling = 1000000;  // never more than this
};

// The bound for `limits`. Each connection counts one descriptor for its
// socket and half of one for a file it may hold open while it answers (a
// download, an upload's spool file), so that half of the connections can
// hold a file at the same moment. Never below 1.
ConnectionBound BoundConnections(const ProcessLimits& limits, const ConnectionCosts& costs = {});

}  // namespace resources

#endif  // PLATFORM_RESOURCES_CONNECTION_BOUND_H_
