// A socket's timeouts (SO_RCVTIMEO, SO_SNDTIMEO), and the owner of its
// receive timeout while a head's deadline or a body's pace cuts it short.
//
// A connection's socket waits for the idle timeout between requests; a head
// or a body sets a shorter one for a while. ReceiveTimeout is that while:
// Set cuts the receive timeout, Restore (and the end of the owner's scope)
// puts the idle timeout back. A socket whose timeout was never cut costs no
// system call. One owner per socket at a time; not for concurrent use.
#ifndef PLATFORM_HTTP_RECEIVE_TIMEOUT_H_
#define PLATFORM_HTTP_RECEIVE_TIMEOUT_H_

#include <chrono>

namespace http {

// Sets `option` (SO_RCVTIMEO or SO_SNDTIMEO) of `fd` to `timeout`; a timeout
// of zero or less becomes one microsecond (zero would mean none).
void SetSocketTimeout(int fd, int option, std::chrono::steady_clock::duration timeout);

class ReceiveTimeout {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `idle`: what `fd`'s receive timeout is while this owner has not cut it.
  ReceiveTimeout(int fd, Duration idle) : fd_(fd), idle_(idle) {}
  ~ReceiveTimeout() { Restore(); }
  ReceiveTimeout(const ReceiveTimeout&) = delete;
  ReceiveTimeout& operator=(const ReceiveTimeout&) = delete;

  // The receive timeout becomes `timeout` until the next Set or Restore.
  void Set(Duration timeout);
  // The idle timeout again, when Set changed it.
  void Restore();

 private:
  const int fd_;
  const Duration idle_;
  bool changed_ = false;
};

}  // namespace http

#endif  // PLATFORM_HTTP_RECEIVE_TIMEOUT_H_
