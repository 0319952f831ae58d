#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/http/access_log.h"

namespace http {
namespace {

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Accept failures that concern one connection, or none: the loop goes on.
bool Transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN ||
         err == EWOULDBLOCK || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EOPNOTSUPP || err == ETIMEDOUT;
}

// A listening socket on `address`:`port`; throws SocketError after writing
// the account on `log`.
int OpenSocket(const std::string& address, long long port, AccessLog& log) {
  const std::string where = address + ":" + std::to_string(port);
  if (port < 1 || port > 65535) throw SocketError(log.CannotListen(where, "port outside 1-65535"));
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
    throw SocketError(log.CannotListen(where, std::strerror(EINVAL)));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(log.CannotListen(where, std::strerror(errno)));
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    throw SocketError(log.CannotListen(where, std::strerror(err)));
  }
  return fd;
}

}  // namespace

struct Listener::Job {
  Listener* listener;
  int fd;
  std::string clientAddress;
};

Listener::Listener(const ConnectionContext& context, resources::ConnectionBound bound,
                   std::function<void()> release)
    : context_(context), bound_(std::move(bound)), release_(std::move(release)) {
  pthread_attr_init(&attributes_);
  pthread_attr_setstacksize(&attributes_, kConnectionStackBytes);
  pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
}

Listener::~Listener() {
  StopAccepting();
  pthread_attr_destroy(&attributes_);
}

void Listener::Start(const std::string& address, long long port) {
  const int fd = OpenSocket(address, port, context_.log);
  try {
    Start(fd);
  } catch (const std::exception&) {
    ::close(fd);
    throw SocketError(context_.log.CannotStart(address + ":" + std::to_string(port)));
  }
  ownsSocket_ = true;
}

void Listener::Start(int listenFd) {
  listenFd_ = listenFd;
  acceptor_ = std::thread([this] {
    // Connection threads inherit the mask: a peer gone during sendfile must
    // not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    AcceptLoop();
  });
}

void Listener::StopAccepting() {
  if (!acceptor_.joinable()) return;
  stopping_.store(true);
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  if (ownsSocket_) ::close(listenFd_);
  ownsSocket_ = false;
}

void Listener::CloseConnections() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  drained_.wait(lock, [this] { return sockets_.empty(); });
}

void Listener::AcceptLoop() {
  while (!stopping_.load()) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stopping_.load()) return;
      if (Transient(err)) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        ReachedBound(std::strerror(err));
      } else {
        context_.log.CannotAccept(err);
      }
      // The connection waits in the backlog; try again in a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (connections_.load() >= bound_.connections) {
      ::close(fd);
      ReachedBound("all taken");
      continue;
    }
    Spawn(fd, AddressText(address));
  }
}

void Listener::Spawn(int fd, std::string clientAddress) {
  auto job = std::make_unique<Job>(Job{this, fd, std::move(clientAddress)});
  unsigned now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.insert(fd);
    now = connections_.fetch_add(1) + 1;
  }
  unsigned seen = highest_.load();
  while (now > seen && !highest_.compare_exchange_weak(seen, now)) {
  }
  pthread_t thread;
  int err = pthread_create(&thread, &attributes_, &Listener::ConnectionMain, job.get());
  if (err != 0) {
    Closed(fd);
    ReachedBound(std::string("cannot start a thread: ") + std::strerror(err));
    return;
  }
  static_cast<void>(job.release());  // the thread owns it
  if (now >= bound_.connections) ReachedBound("all taken");
}

void* Listener::ConnectionMain(void* argument) {
  std::unique_ptr<Job> job(static_cast<Job*>(argument));
  try {
    ServeConnection(job->fd, job->clientAddress, job->listener->context_);
  } catch (...) {
    // nothing escapes a connection thread
  }
  Listener* listener = job->listener;
  int fd = job->fd;
  job.reset();
  listener->Closed(fd);
  return nullptr;
}

// Everything is done under the lock: once the last socket is gone, a
// listener being destroyed may be freed as soon as the lock is released.
void Listener::Closed(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(fd);
  ::close(fd);
  unsigned now = connections_.fetch_sub(1) - 1;
  // A new episode is reported once the count has fallen a tenth below the
  // bound, so that connections coming and going at the bound are one episode.
  unsigned bound = bound_.connections;
  if (now + std::max(1u, bound / 10) <= bound) atBound_.store(false);
  ReleaseAfterBurst(now);
  if (sockets_.empty()) drained_.notify_all();
}

void Listener::ReachedBound(const std::string& cause) {
  if (atBound_.exchange(true)) return;
  try {
    context_.log.BoundReached(connections_.load(), bound_.connections, bound_.limitedBy, cause);
  } catch (...) {
    // out of memory: the line is lost, the loop goes on
  }
}

// Each connection's buffers and its thread's allocations come from the heap,
// and the allocator keeps what they free. Once the count has fallen to a
// quarter of its highest, and by at least kBurst, the free memory is given
// back, a second later (when the threads that were ending have ended). The
// highest then starts again from the count left.
void Listener::ReleaseAfterBurst(unsigned open) {
  constexpr unsigned kBurst = 256;
  unsigned high = highest_.load();
  if (high < open + kBurst || open > high / 4) return;
  if (!highest_.compare_exchange_strong(high, open)) return;
  try {
    std::thread([release = release_] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (release) release();
    }).detach();
  } catch (...) {
    // no thread to spare (at the thread limit): the memory stays with the process
  }
}

}  // namespace http
