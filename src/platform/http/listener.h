// The listening side of the engine: the listening socket, an accept loop on
// it, one detached thread per connection running the connection loop
// (connection.h), and the bound on connections open at once
// (resources/connection_bound.h).
//
// At the bound the connections already taken go on being served; a new one
// is accepted and closed at once, and the log says so in one line per
// episode: "http: N connections open (bound B, set by WHAT): CAUSE; new
// connections are refused until some close". A new episode begins once the
// count has fallen a tenth below the bound. A connection that cannot get a
// descriptor or a thread is refused the same way, the cause naming why.
//
// Connection threads have stacks of kConnectionStackBytes; SIGPIPE is blocked
// in them. After a burst (the count fallen to a quarter of its highest, and
// by at least 256) the heap's free memory is given back to the system a
// second later: the listener's release (resources::GiveFreeHeapBack unless told
// otherwise) runs once, on a thread of its own.
//
// Lifetime: the connection threads use this object, its context and what
// the router reaches until they end. StopAccepting ends the accept loop and
// closes a socket the listener opened;
// CloseConnections then shuts every connection down and waits for their
// threads. A listener whose connections were not waited for must never be
// freed. Start, StopAccepting and CloseConnections are called from one
// thread.
#ifndef PLATFORM_HTTP_LISTENER_H_
#define PLATFORM_HTTP_LISTENER_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/http/connection.h"
#include "platform/resources/connection_bound.h"
#include "platform/resources/heap.h"

namespace http {

// A connection thread's stack: what the deepest handler path needs (no
// handler recurses per input: the folder walk keeps its stack on the heap)
// with a wide margin. Only the pages a thread touches become resident; the
// rest is address space. Sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStackBytes = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kConnectionStackBytes = 2 * 1024 * 1024;
#else
constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif
#else
constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif

// The listening socket could not be opened; what() is the account written.
struct SocketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Listener {
 public:
  // `release` gives the heap's free memory back after a burst; it may run
  // after the listener is gone.
  Listener(const ConnectionContext& context, resources::ConnectionBound bound,
           std::function<void()> release = resources::GiveFreeHeapBack);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens a listening socket on `address` (IPv4, dotted decimal) and `port`
  // (address reuse on, only this address) and runs the accept loop on it.
  // Throws SocketError, after writing the system's account on the log,
  // when the socket cannot be opened or the loop cannot start.
  void Start(const std::string& address, long long port);
  // Runs the accept loop on `listenFd` (listening, not owned) in a thread of
  // its own.
  void Start(int listenFd);
  // Ends the accept loop (the listening socket is shut down, and closed when
  // the listener opened it).
  void StopAccepting();
  // Shuts every open connection down and waits until their threads have
  // ended.
  void CloseConnections();

  // Connections open now.
  unsigned open() const { return connections_.load(); }

 private:
  struct Job;
  static void* ConnectionMain(void* job);
  void AcceptLoop();
  void Spawn(int fd, std::string clientAddress);
  // The connection's thread has ended its loop: the socket is closed.
  void Closed(int fd);
  // Logs the start of an episode of refused connections, once.
  void ReachedBound(const std::string& cause);
  // Gives the memory of a burst of connections back to the system once most
  // of them have closed.
  void ReleaseAfterBurst(unsigned open);

  const ConnectionContext context_;
  const resources::ConnectionBound bound_;
  const std::function<void()> release_;
  pthread_attr_t attributes_;
  int listenFd_ = -1;
  bool ownsSocket_ = false;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  std::atomic<unsigned> connections_{0};
  std::atomic<bool> atBound_{false};
  // The most connections open at once since the heap was last given back.
  std::atomic<unsigned> highest_{0};

  std::mutex mutex_;  // guards sockets_; held while a socket is closed
  std::condition_variable drained_;
  std::unordered_set<int> sockets_;
};

}  // namespace http

#endif  // PLATFORM_HTTP_LISTENER_H_
