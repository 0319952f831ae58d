#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sockets.h"
#include "platform/http/router.h"
#include "platform/http/service.h"
#include "platform/resources/process_limits.h"
#include "service_parts.h"

namespace http {
namespace {

// One keep-alive GET: true when answered "ok", false when the connection was
// closed without an answer.
bool AskOk(int fd) {
  static const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!SendAll(fd, kRequest)) return false;
  std::string answer;
  if (!ReceiveUntil(fd, answer, [](const std::string& got) { return EndsWith(got, "ok"); },
                    10000)) {
    return false;
  }
  return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// A site answering "ok" at "/", the collaborators of its connections, and
// a listening socket on a free loopback port, closed after the test.
class ListenerTest : public testing::Test {
 protected:
  ListenerTest() {
    router.Add({"/", {"GET"}, [](const Request&, BodySink*) { return Response::Html(200, "ok"); }, nullptr});
    listenFd = ListenOnLoopback(&port);
  }
  ~ListenerTest() override {
    if (listenFd >= 0) ::close(listenFd);
  }
  Router router;
  ServiceParts parts;
  int port = 0;
  int listenFd = -1;
};

// Many clients at once against a bound of four: the connections taken are
// served, the others closed without an answer, the count never passes the
// bound and falls back to zero; closing the listener ends every connection.
TEST_F(ListenerTest, ConcurrentConnectionsAgainstASmallBound) {
  constexpr unsigned kBound = 4;
  ASSERT_GE(listenFd, 0);
  Listener listener(parts.Context(router), resources::ConnectionBound{kBound, "a test"});
  listener.Start(listenFd);

  // The bound taken: every other connection is refused.
  std::vector<int> held;
  for (unsigned i = 0; i < kBound; ++i) {
    held.push_back(ConnectLoopback(port));
    ASSERT_TRUE(AskOk(held.back())) << i;
  }
  int refused = ConnectLoopback(port);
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
        int fd = ConnectLoopback(port);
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
  int idle = ConnectLoopback(port);
  ASSERT_TRUE(AskOk(idle));
  listener.StopAccepting();
  listener.CloseConnections();
  EXPECT_EQ(listener.open(), 0u);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
}

// The bound's line is written once per episode: connections closing and new
// ones arriving at the bound (the count between the bound and a tenth below
// it), refused ones among them, are one episode and one line; once the count
// has fallen a tenth below the bound, reaching it again is a new episode.
TEST_F(ListenerTest, TheBoundIsLoggedOncePerEpisode) {
  // A tenth of 20 is 2: a new episode once the count has fallen to 18.
  constexpr unsigned kBound = 20;
  ASSERT_GE(listenFd, 0);
  Listener listener(parts.Context(router), resources::ConnectionBound{kBound, "a test"});
  listener.Start(listenFd);
  auto lines = [this] {
    return Count(parts.Lines(), "connections open (bound 20, set by a test)");
  };
  auto openNow = [&listener](unsigned count) {
    return WaitFor([&listener, count] { return listener.open() == count; });
  };

  std::vector<int> held;
  auto closeOldest = [&held] {
    ::close(held.front());
    held.erase(held.begin());
  };
  auto addOne = [this, &held] {
    held.push_back(ConnectLoopback(port));
    return AskOk(held.back());
  };
  for (unsigned i = 0; i < kBound; ++i) ASSERT_TRUE(addOne()) << i;
  ASSERT_TRUE(WaitFor([&] { return lines() >= 1; })) << "no line at the bound: " << parts.Lines();

  // Churn at the bound: one closes, a new one takes its place, another is
  // refused; ten times.
  for (int round = 0; round < 10; ++round) {
    closeOldest();
    ASSERT_TRUE(openNow(kBound - 1)) << round;
    ASSERT_TRUE(addOne()) << round;
    int refused = ConnectLoopback(port);
    EXPECT_FALSE(AskOk(refused)) << round;
    ::close(refused);
  }
  // Two more closing and coming back: the count never fell below 19.
  closeOldest();
  ASSERT_TRUE(openNow(kBound - 1));
  ASSERT_TRUE(addOne());
  EXPECT_EQ(lines(), 1u) << "one episode at the bound, one line:\n" << parts.Lines();

  // A tenth below, then the bound again: a new episode.
  closeOldest();
  closeOldest();
  ASSERT_TRUE(openNow(kBound - 2));
  ASSERT_TRUE(addOne());
  ASSERT_TRUE(addOne());
  ASSERT_TRUE(WaitFor([&] { return lines() >= 2; }, 5)) << "no line for the second episode:\n"
                                                        << parts.Lines();
  int refused = ConnectLoopback(port);
  EXPECT_FALSE(AskOk(refused));
  ::close(refused);
  EXPECT_EQ(lines(), 2u) << parts.Lines();

  for (int fd : held) ::close(fd);
  listener.StopAccepting();
  listener.CloseConnections();
}

// After a burst (the count fallen to a quarter of its highest, and by at
// least 256), the listener's release runs once, a second later; not while
// most of the burst is still open, and not again for the same burst.
TEST_F(ListenerTest, GivesTheHeapBackOnceAfterABurst) {
  constexpr unsigned kBurst = 300;
  resources::RaiseFileLimit();
  ASSERT_GE(listenFd, 0);
  auto releases = std::make_shared<std::atomic<int>>(0);
  Listener listener(parts.Context(router), resources::ConnectionBound{1000, "a test"},
                    [releases] { ++*releases; });
  listener.Start(listenFd);

  std::vector<int> held;
  for (unsigned i = 0; i < kBurst; ++i) {
    held.push_back(ConnectLoopback(port));
    ASSERT_TRUE(AskOk(held.back())) << i;
  }
  // Down to a third: not yet a quarter.
  while (held.size() > kBurst / 3) {
    ::close(held.back());
    held.pop_back();
  }
  ASSERT_TRUE(WaitFor([&] { return listener.open() == kBurst / 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(releases->load(), 0) << "released with a third of the burst still open";

  for (int fd : held) ::close(fd);
  held.clear();
  ASSERT_TRUE(WaitFor([&] { return listener.open() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return releases->load() >= 1; }, 5))
      << "the heap was not given back after the burst";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(releases->load(), 1);

  listener.StopAccepting();
  listener.CloseConnections();
}

}  // namespace
}  // namespace http
