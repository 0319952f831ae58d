#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "loopback.h"
#include "platform/http/router.h"
#include "service_parts.h"

namespace http {
namespace {

// A listening socket on 127.0.0.1 at a port the system chose.
int ListenAnywhere(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive GET: true when answered "ok", false when the connection was
// closed without an answer.
bool AskOk(int fd) {
  static const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) return false;
  std::string answer;
  char buffer[1024];
  while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "ok") != 0) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) return false;  // a bound, not a synchronisation
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// Many clients at once against a bound of four: the connections taken are
// served, the others closed without an answer, the count never passes the
// bound and falls back to zero; closing the listener ends every connection.
TEST(ListenerTest, ConcurrentConnectionsAgainstASmallBound) {
  constexpr unsigned kBound = 4;
  Router router;
  router.Add({"/", {"GET"}, [](const Request&) { return Response::Html(200, "ok"); }, nullptr});
  int port = 0;
  int listenFd = ListenAnywhere(&port);
  ASSERT_GE(listenFd, 0);
  ServiceParts parts;
  Listener listener(parts.Context(router), ConnectionBound{kBound, "a test"});
  listener.Start(listenFd);

  // The bound taken: every other connection is refused.
  std::vector<int> held;
  for (unsigned i = 0; i < kBound; ++i) {
    held.push_back(Connect(port));
    ASSERT_TRUE(AskOk(held.back())) << i;
  }
  int refused = Connect(port);
  EXPECT_FALSE(AskOk(refused));
  ::close(refused);
  EXPECT_EQ(listener.open(), kBound);
  for (int fd : held) ::close(fd);

  // Eight clients, each connecting again and again: all are answered or
  // refused, and the count never passes the bound.
  std::atomic<unsigned> served{0};
  std::atomic<unsigned> most{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        int fd = Connect(port);
        if (fd < 0) continue;
        if (AskOk(fd)) ++served;
        unsigned open = listener.open();
        unsigned seen = most.load();
        while (open > seen && !most.compare_exchange_weak(seen, open)) {
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_GT(served.load(), 0u);
  EXPECT_LE(most.load(), kBound);

  // The count falls back to zero once the clients are gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener.open() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listener.open(), 0u);

  // An idle connection is ended by closing the listener.
  int idle = Connect(port);
  ASSERT_TRUE(AskOk(idle));
  listener.StopAccepting();
  listener.CloseConnections();
  EXPECT_EQ(listener.open(), 0u);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
  ::close(listenFd);
}

}  // namespace
}  // namespace http
