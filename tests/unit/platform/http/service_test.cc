#include "platform/http/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/form/form_sink.h"
#include "platform/form/spool.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/resources/process_limits.h"
#include "service_parts.h"
#include "sockets.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A client socket connected to 127.0.0.1:`port`, closed with the object.
class Client {
 public:
  explicit Client(int port) : fd_(ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data) { return SendAll(fd_, data); }
  // True when the server has closed the connection (end of stream or reset)
  // within `milliseconds`; false when nothing came. Data from the server
  // counts as not closed.
  bool ClosedWithin(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) <= 0) return false;
    char byte;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  // Sends `request` and reads until the answer ends with `last`.
  bool Ask(const std::string& request, const std::string& last) {
    std::string answer;
    return Send(request) &&
           ReceiveUntil(
               fd_, answer, [&last](const std::string& got) { return EndsWith(got, last); }, 5000);
  }
  // The whole answer to a request sent with "Connection: close".
  std::string Exchange(const std::string& request) {
    return Send(request) ? ReadUntilClosed(fd_, 5000) : "";
  }

 private:
  int fd_;
};

// The options of a service on 127.0.0.1:`port` serving `router`, with the
// collaborators of `parts` (which must outlive the service).
ServiceOptions Options(const Router& router, ServiceParts& parts, int port,
                       unsigned idleSeconds = 120, unsigned headSeconds = kHeadSeconds) {
  ServiceOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.idleTimeoutSeconds = idleSeconds;
  options.headSeconds = headSeconds;
  options.router = &router;
  options.screen = parts.screen;
  options.log = &parts.writer();
  options.transfers = &parts.transfers;
  return options;
}

// A router answering "ok" at "/", its collaborators and a service for it on
// a free loopback port (started by the test, with the options it needs).
struct OkService {
  OkService() {
    router.Add({"/",
                {"GET"},
                [](const Request&, BodySink*) { return Response::Html(200, "ok"); },
                nullptr});
  }
  Router router;
  ServiceParts parts;
  Service service;  // stopped and freed before the router and the parts
  const int port = FreeLoopbackPort();
};

// The idle timeout is an inactivity timeout: a silent connection is closed
// once it has been silent that long, a connection that keeps sending (even
// one byte at a time, never finishing its request) is not, and new clients
// are served meanwhile.
TEST(ServiceTest, ClosesSilentConnectionsAfterTheIdleTimeoutOnly) {
  // Two seconds: a test thread held off the CPU for a while on a busy machine
  // must not let the trickling connection go silent for a whole timeout.
  constexpr int kIdleSeconds = 2;
  OkService site;
  ASSERT_GT(site.port, 0);
  site.service.Start(Options(site.router, site.parts, site.port, kIdleSeconds));
  const int port = site.port;

  Client silent(port);
  Client trickling(port);
  ASSERT_TRUE(silent.connected() && trickling.connected());
  const Clock::time_point start = Clock::now();
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  // Two and a half idle timeouts, one byte every 200 ms on the trickle.
  std::chrono::duration<double> silentFor{-1};
  for (size_t i = 0; Clock::now() - start < std::chrono::milliseconds(5000); ++i) {
    ASSERT_TRUE(trickling.Send(slowHead.substr(i % slowHead.size(), 1))) << "trickle cut";
    if (silentFor.count() < 0 && silent.ClosedWithin(200)) silentFor = Clock::now() - start;
    if (silentFor.count() >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(silentFor.count(), 0) << "a silent connection is still open after 5 s";
  EXPECT_GE(silentFor.count(), kIdleSeconds * 0.9) << "closed before the idle timeout";
  EXPECT_FALSE(trickling.ClosedWithin(0)) << "a connection that kept sending was closed";

  Client fresh(port);
  const std::string answer =
      fresh.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
}

// The service's head deadline reaches its connections: a head still
// trickling in when it passes is closed then, not at the idle timeout.
TEST(ServiceTest, ClosesAHeadNotWholeAtTheHeadDeadline) {
  constexpr int kHeadDeadline = 1;
  OkService site;
  ASSERT_GT(site.port, 0);
  site.service.Start(Options(site.router, site.parts, site.port, 60, kHeadDeadline));
  const int port = site.port;

  Client trickling(port);
  ASSERT_TRUE(trickling.connected());
  const Clock::time_point start = Clock::now();
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  double closedAfter = -1;
  for (size_t i = 0; i < slowHead.size() && Clock::now() - start < std::chrono::seconds(5); ++i) {
    if (!trickling.Send(slowHead.substr(i, 1)) || trickling.ClosedWithin(100)) {
      closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ASSERT_GE(closedAfter, 0) << "a trickling head is still open after 5 s (its deadline is 1 s)";
  EXPECT_GE(closedAfter, kHeadDeadline * 0.9) << "closed before the head's deadline";
  EXPECT_LT(closedAfter, kHeadDeadline + 1.0)
      << "closed " << closedAfter << " s after its first byte";
}

// A head the screen refuses is answered with the screen's answer:
// its route never runs, no spool is prepared for its form body, and a
// connection that carried a body is closed after the answer, so nothing
// behind the unread body passes for a request. A head the screen lets
// through is served as before.
TEST(ServiceTest, AnswersAScreenedHeadWithoutReadingItsBody) {
  std::atomic<int> handled{0};
  std::atomic<int> spools{0};
  forms::SpoolFolder spool("/nonexistent-spool-folder", "");
  Router router;
  Route route = forms::FormRoute(
      "/", {"GET", "POST"},
      [&handled](const Request&, const forms::Form&) {
        ++handled;
        return Response::Html(200, "stored");
      },
      &spool);
  route.body = [&spools, formBody = route.body](
                   const Request& head, resources::MemoryBudget* budget, UploadNamed named) {
    ++spools;
    return formBody(head, budget, std::move(named));
  };
  router.Add(std::move(route));
  ServiceParts parts;
  parts.screen = [](const Request& head) -> std::optional<Response> {
    if (head.Header("X-Refuse")) return Response::Html(403, "refused by the screen");
    return std::nullopt;
  };
  Service service;
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  service.Start(Options(router, parts, port));

  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
      "bytes\r\n--b--\r\n";
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  Client refused(port);
  ASSERT_TRUE(refused.connected());
  const std::string answer = refused.Exchange(post + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "the request behind it was served";
  EXPECT_NE(answer.find("refused by the screen"), std::string::npos) << answer;
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(spools.load(), 0) << "a spool was prepared for the refused body";

  Client refusedGet(port);
  EXPECT_TRUE(
      refusedGet.Ask("GET / HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n", "refused by the screen"));
  EXPECT_TRUE(refusedGet.Ask("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "stored"))
      << "a refused head without a body keeps its connection";
  EXPECT_EQ(handled.load(), 1);
}

// A number from this process's /proc status ("VmRSS", "Threads").
long Status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// After a burst of connections has come and gone, the memory their pools and
// threads used goes back to the system instead of staying with the process.
// Most of it is the threads' stacks: the heap's own release after a burst
// is held by ListenerTest.GivesTheHeapBackOnceAfterABurst (it runs, once)
// and GiveFreeHeapBackTest (it gives free heap pages back).
TEST(ServiceTest, GivesTheMemoryOfABurstOfConnectionsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory by design";
#endif
  constexpr int kBurst = 1000;
  resources::RaiseFileLimit();
  OkService site;
  ASSERT_GT(site.port, 0);
  site.service.Start(Options(site.router, site.parts, site.port));
  const int port = site.port;
  const long threadsBefore = Status("Threads");
  const long before = Status("VmRSS");

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->Ask("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ok")) << i;
  }
  const long held = Status("VmRSS");
  clients.clear();
  // Every connection's thread ends once the library has seen its close.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (Status("Threads") > threadsBefore + 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_LE(Status("Threads"), threadsBefore + 2) << "connection threads still running";
  ASSERT_GT(held - before, 4 * 1024)
      << "the burst should have cost some MiB (KiB: " << before << " -> " << held << ")";
  // The memory goes back shortly after the threads have ended.
  long after = Status("VmRSS");
  while (after - before >= (held - before) / 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = Status("VmRSS");
  }
  EXPECT_LT(after - before, (held - before) / 2)
      << "KiB before " << before << ", with " << kBurst << " connections " << held
      << ", after they closed " << after;
}

}  // namespace
}  // namespace http
