#include "platform/http/daemon.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/connection.h"
#include "platform/http/limits.h"
#include "platform/http/listener.h"
#include "platform/http/log.h"
#include "platform/http/transfer_status.h"
#include "platform/http/transfers.h"
#include "platform/qr/qr_code.h"

namespace http {
namespace {

// Light modules around the start notice's QR code (the least a scanner needs).
constexpr int kQuietZone = 2;

void LogLine(const std::string& line) { ServiceLog().Write(line); }

// On a terminal, the address as a QR code for a phone's camera: the lines
// that follow the start notice, each after a line feed. Elsewhere (a log
// file, a pipe) nothing.
std::string AddressCode(const std::string& url) {
  if (!::isatty(STDERR_FILENO)) return "";
  std::optional<qr::Matrix> matrix = qr::Encode(url);
  if (!matrix) return "";
  std::string block;
  for (const std::string& line : qr::HalfBlockLines(*matrix, kQuietZone)) block += "\n" + line;
  return block;
}

[[noreturn]] void FailSocket(const std::string& where, int err) {
  std::string account = "http: cannot listen on " + where + ": " + std::strerror(err);
  LogLine(account);
  throw SocketError(account);
}

int OpenListener(const std::string& address, long long port) {
  std::string where = address + ":" + std::to_string(port);
  if (port < 1 || port > 65535) {
    std::string account = "http: cannot listen on " + where + ": port outside 1-65535";
    LogLine(account);
    throw SocketError(account);
  }
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) FailSocket(where, EINVAL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailSocket(where, errno);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    FailSocket(where, err);
  }
  return fd;
}

}  // namespace

struct Daemon::Impl {
  const Router& router;
  std::unique_ptr<Listener> listener;
  int listenFd = -1;
  bool stopped = false;  // workers left running: never freed from then on

  explicit Impl(const Router& r) : router(r) {}
};

Daemon::Daemon(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

// A running daemon is stopped, its workers waited for; a stopped one keeps its
// state for the workers that Stop left running.
Daemon::~Daemon() {
  if (impl_->stopped) {
    static_cast<void>(impl_.release());
  } else if (impl_->listener != nullptr) {
    impl_->listener->StopAccepting();
    impl_->listener->CloseConnections();
    impl_->listener.reset();
    ::close(impl_->listenFd);
  }
}

void Daemon::RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Daemon::Start(const DaemonOptions& options) {
  Impl& impl = *impl_;
  impl.listenFd = OpenListener(options.address, options.port);
  // A body's buffer (connection.h) is mapped and unmapped with its body, so
  // that an upload's memory goes back to the system when it ends; without a
  // fixed threshold the allocator would raise it after the first free.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBodyBufferBytes / 2));
  ConnectionContext context{impl.router, options.idleTimeoutSeconds};
  try {
    impl.listener = std::make_unique<Listener>(context, BoundConnections(ReadProcessLimits()));
    impl.listener->Start(impl.listenFd);
  } catch (const std::exception&) {
    impl.listener.reset();
    ::close(impl.listenFd);
    impl.listenFd = -1;
    std::string account =
        "http: cannot start serving on " + options.address + ":" + std::to_string(options.port);
    LogLine(account);
    throw SocketError(account);
  }
  std::string url = "http://" + options.address + ":" + std::to_string(options.port) + "/";
  LogLine("http: serving on " + url + " (press Ctrl+C to stop)" + AddressCode(url));
  // On a terminal, transfers running longer than a second show on a status
  // line below the log.
  if (::isatty(STDERR_FILENO)) StartStatusTicker(ServiceTransfers(), ServiceLog(), STDERR_FILENO);
}

void Daemon::Stop() {
  Impl& impl = *impl_;
  if (impl.listener == nullptr || impl.stopped) return;
  impl.listener->StopAccepting();
  StopStatusTicker(ServiceLog());
  ::close(impl.listenFd);
  impl.listenFd = -1;
  impl.stopped = true;  // its workers go on: see the destructor
}

}  // namespace http
