/*
 * Converts durations to the timeval that socket options take, and remembers in changed_ whether
 * the idle timeout must be put back.
 */
#include "platform/http/receive_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace http {

void SetSocketTimeout(int fd, int option, std::chrono::steady_clock::duration timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // The cast truncates, so 300 ns also arrives here as 0.
  if (micros <= 0) micros = 1;
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

void ReceiveTimeout::Set(Duration timeout) {
  SetSocketTimeout(fd_, SO_RCVTIMEO, timeout);
  changed_ = true;
}

void ReceiveTimeout::Restore() {
  if (!changed_) return;
  SetSocketTimeout(fd_, SO_RCVTIMEO, idle_);
  changed_ = false;
}

}  // namespace http
