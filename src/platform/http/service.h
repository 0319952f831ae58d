// Service: the HTTP service, one thread per connection, on the engine of
// listener.h (the listening socket, the accept loop and the bound) and
// connection.h (one connection's loop).
//
// It serves the router's table behind the screen, reads each body into the
// sink its route supplies, and writes its lines (the start notice, one line
// per answered request, a socket failure, a failing handler) through the
// access log on the line writer it is given. Start and Stop are called from
// one thread; requests run on the connection threads.
//
// Collaborators are passed in ServiceOptions and owned by the caller: the
// router, the line writer, the transfer registry and a memory budget must
// outlive every connection thread.
//
// Lifetime: from Start on, the connection threads use this object's state
// and the collaborators. Destroying a service that still runs stops it
// first: every connection is shut down and every connection thread waited
// for (requests in progress included) before anything is freed. Stop instead
// leaves the connection threads running, for a process that ends right
// after; from then on nothing they reach may ever be freed: a stopped
// service's state is never released (its destructor leaves it to the
// process), and the owner keeps the collaborators for the whole life of the
// process. Ending the process (with _exit) is the only way out after Stop.
#ifndef PLATFORM_HTTP_SERVICE_H_
#define PLATFORM_HTTP_SERVICE_H_

#include <memory>
#include <string>

#include "platform/console/line_writer.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/screen.h"
#include "platform/progress/transfers.h"
#include "platform/resources/memory_budget.h"

namespace http {

struct ServiceOptions {
  std::string address;                 // IPv4, dotted decimal
  long long port = 0;                  // 1..65535, else SocketError
  unsigned idleTimeoutSeconds = 120;   // connections silent this long are closed
  const Router* router = nullptr;      // the table served; required
  Screen screen;                       // every head passes it first; empty: all pass
  console::LineWriter* log = nullptr;  // where the service's lines go; required
  // Where uploads and downloads are counted while they run; null: nowhere.
  progress::TransferRegistry* transfers = nullptr;
  // A request head must be whole this long after its first byte.
  unsigned headSeconds = kHeadSeconds;
  // Where request data held in memory is taken from (resources/memory_budget.h);
  // null: a budget of the service's own, resources::MemoryBudget::BytesFor the memory
  // the process may use (the least of physical memory and the cgroup's).
  resources::MemoryBudget* budget = nullptr;
  // How the operator stops the service, shown in parentheses after the
  // address in the start notice; empty: nothing is shown.
  std::string stopHint;
};

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and listens (address reuse on, only this address), starts the
  // accept loop and writes the start notice. Throws SocketError after
  // writing the system's account of the failure.
  void Start(const ServiceOptions& options);
  // Stops accepting and closes the listening socket; requests still running
  // are not waited for and go on (the process is expected to end right
  // after).
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_SERVICE_H_
