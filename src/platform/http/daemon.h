// Daemon: the HTTP service, one thread per connection, on the engine of
// listener.h (accept loop and bound) and connection.h (one connection's
// loop: Beast's parser for the head, our own reads, writes and deadlines).
//
// It opens its own listening socket on one IPv4 address, serves the Router's
// table, decodes form bodies as they arrive (FormReader: text fields in
// memory, file parts spooled into the route's spool folder or dropped; a body
// past the form limits is answered 413 and its connection closed), and prints
// its own lines on standard error: a start notice, one line per answered
// request, a socket failure, a failing handler. Start and Stop are called
// from one thread; requests run on the connection threads.
//
// Lifetime: from Start on, the connection threads use this object's state,
// the Router and everything its handlers reach. Destroying a daemon that
// still runs stops it first: every connection is shut down and every
// connection thread waited for (requests in progress included) before
// anything is freed. Stop instead leaves the connection threads running, for
// a process that ends right after; from then on nothing they reach may ever
// be freed: a stopped daemon's state is never released (its destructor
// leaves it to the process), and the owner keeps the Router and what its
// handlers reach for the whole life of the process. Ending the process (with
// _exit) is the only way out after Stop.
#ifndef PLATFORM_HTTP_DAEMON_H_
#define PLATFORM_HTTP_DAEMON_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/router.h"

namespace http {

// The listening socket could not be opened; what() is the account printed.
struct SocketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DaemonOptions {
  std::string address;                // IPv4, dotted decimal
  long long port = 0;                 // 1..65535, else SocketError
  unsigned idleTimeoutSeconds = 120;  // connections silent this long are closed
};

class Daemon {
 public:
  explicit Daemon(const Router& router);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds and listens (address reuse on, only this address), starts the
  // accept loop and prints the start notice. Throws SocketError after printing
  // the system's account of the failure.
  void Start(const DaemonOptions& options);
  // Stops accepting and closes the listening socket; requests still running
  // are not waited for and go on (the process is expected to end right
  // after).
  void Stop();

  // Raises the soft limit of open files to the hard limit (called once).
  static void RaiseFileLimit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_DAEMON_H_
