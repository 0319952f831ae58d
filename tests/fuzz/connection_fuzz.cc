// Fuzzes one connection's loop: arbitrary bytes arrive on a connected
// socket, as many requests as they hold are answered, and the loop ends at
// the end of the stream. The answers are read by a second thread.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "platform/form/form_sink.h"
#include "platform/http/connection.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/resources/memory_budget.h"

namespace {

const http::Router& FuzzRouter() {
  static const http::Router* router = [] {
    auto* made = new http::Router;
    made->Add(
        {"/",
         {"GET"},
         [](const http::Request&, http::BodySink*) { return http::Response::Html(200, "ok"); },
         nullptr});
    // File parts are dropped: nothing touches the disk.
    made->Add(
        forms::FormRoute("/form", {"POST"}, [](const http::Request&, const forms::Form& form) {
          return http::Response::Html(200, form.First("data").value_or(""));
        }));
    return made;
  }();
  return *router;
}

const http::Screen& FuzzScreen() {
  static const http::Screen* screen =
      new http::Screen([](const http::Request& head) -> std::optional<http::Response> {
        if (head.Header("X-Refuse")) return http::Response::Error(403);
        return std::nullopt;
      });
  return *screen;
}

// The service's lines are dropped.
http::AccessLog& FuzzLog() {
  static auto* writer = new console::LineWriter(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  static auto* log = new http::AccessLog(*writer);
  return *log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // what one socket buffer surely holds
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  FUZZ_CHECK(::send(pair[1], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
  ::shutdown(pair[1], SHUT_WR);
  std::string answers;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = ::recv(pair[1], buffer, sizeof buffer, 0)) > 0) {
      answers.append(buffer, static_cast<size_t>(got));
    }
  });
  static progress::TransferRegistry transfers;
  // A budget that large heads, bodies of 256 KiB announced and long texts
  // go past, so that its refusals are taken too.
  static resources::MemoryBudget budget(96 * 1024);
  http::ConnectionContext context{FuzzRouter(), FuzzScreen(), FuzzLog(), transfers, 5, 5};
  context.budget = &budget;
  http::ServeConnection(pair[0], "192.0.2.1", context);
  ::close(pair[0]);
  reader.join();
  ::close(pair[1]);

  // Whatever the connection took from the budget, it gave back.
  FUZZ_CHECK(budget.used() == 0);

  // Only whole answers go out, the one that closes the connection last.
  FUZZ_CHECK(answers.empty() || answers.compare(0, 9, "HTTP/1.1 ") == 0);
  size_t close = answers.find("\r\nConnection: close\r\n");
  if (close != std::string::npos) {
    FUZZ_CHECK(answers.find("\r\nConnection: close\r\n", close + 1) == std::string::npos);
    FUZZ_CHECK(answers.find("HTTP/1.1 ", close) == std::string::npos);
  }
  return 0;
}
