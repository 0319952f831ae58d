// Sockets for unit tests: the IPv4 loopback address, a listening socket and
// a client on it, and reads that end on a condition, on the peer's close or
// after a quiet time (a bound, never a synchronisation). Also the two small
// waits the socket tests share.
#ifndef TESTS_UNIT_SUPPORT_SOCKETS_H_
#define TESTS_UNIT_SUPPORT_SOCKETS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1 at a port the system chose, which it stores in
// `port`; listening when `listen` is set. -1 when any step fails.
inline int BindLoopback(int* port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (listen && ::listen(fd, 512) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A listening socket on 127.0.0.1; its port goes to `port`.
inline int ListenOnLoopback(int* port) { return BindLoopback(port, true); }

// A port on 127.0.0.1 that was free a moment ago; -1 when none was found.
inline int FreeLoopbackPort() {
  int port = -1;
  const int fd = BindLoopback(&port, false);
  if (fd >= 0) ::close(fd);
  return port;
}

// A client socket connected to 127.0.0.1:`port`; -1 when refused.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks SIGPIPE on the calling thread, as the listener does on its
// connection threads: a send to a closed peer then fails with EPIPE.
inline void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Sends all of `data` in one call; false when the peer is gone.
inline bool SendAll(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Appends what `fd` receives to `into` until `done(into)` holds (true), or
// the peer closes or nothing comes for `quietMs` (false).
template <typename Done>
bool ReceiveUntil(int fd, std::string& into, Done done, int quietMs) {
  char buffer[65536];
  while (!done(into)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, quietMs) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// True when `text` ends with `last`.
inline bool EndsWith(const std::string& text, std::string_view last) {
  return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

// Every byte `fd` receives until the other end closes, or nothing comes for
// `quietMs`.
inline std::string ReadUntilClosed(int fd, int quietMs = 20000) {
  std::string raw;
  ReceiveUntil(fd, raw, [](const std::string&) { return false; }, quietMs);
  return raw;
}

// How often `what` occurs in `text`, overlaps counted.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Waits, within `seconds`, until `done()` holds; false when it never did.
template <typename Condition>
bool WaitFor(Condition done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#endif  // TESTS_UNIT_SUPPORT_SOCKETS_H_
