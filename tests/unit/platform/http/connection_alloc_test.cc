// What a connection takes from the heap while it serves the same small file
// again and again: nothing, once it is warm. Every operator new of this test
// binary goes through the counting one below; only the thread that serves
// the connection is counted.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/download/file_response.h"
#include "platform/download/small_files.h"
#include "platform/http/connection.h"
#include "platform/http/router.h"
#include "platform/http/screen.h"
#include "service_parts.h"
#include "sockets.h"
#include "temp_dir.h"

// The sanitizers bring their own operator new: the count is taken only
// without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LANPASS_COUNTS_NEW 0
#else
#define LANPASS_COUNTS_NEW 1
#endif

namespace {

std::atomic<size_t> counted{0};
thread_local bool countThisThread = false;

#if LANPASS_COUNTS_NEW
void* Allocate(std::size_t size) {
  if (countThisThread) counted.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
#endif

}  // namespace

#if LANPASS_COUNTS_NEW
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#endif

namespace http {
namespace {

// The file's name is longer than any string keeps inside itself, and it
// sits in a folder: the path is made, not merely copied.
constexpr char kFolder[] = "holiday-photos";
constexpr char kName[] = "a-long-file-name-for-the-test.png";

// Reads one answer: its head, then Content-Length bytes when `withBody`
// (not for HEAD) and the status is not 304.
std::string ReadAnswer(int fd, bool withBody = true) {
  std::string raw;
  ReceiveUntil(
      fd, raw,
      [withBody](const std::string& got) {
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        if (!withBody || got.compare(0, 12, "HTTP/1.1 304") == 0) return true;
        const size_t field = got.find("\r\nContent-Length: ");
        const size_t length = field < end ? std::stoul(got.substr(field + 18)) : 0;
        return got.size() >= end + 4 + length;
      },
      10000);
  return raw;
}

// The value of `name` in an answer's head, or "".
std::string HeaderOf(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

struct RepeatedGet {
  const char* label;
  std::string method;
  std::string headers;  // besides Host; "ETAG" stands for the file's tag
  const char* status;   // the status line's start
};

TEST(ConnectionAllocTest, ARepeatedSmallGetTakesNoHeapMemoryOnceWarm) {
  if (!LANPASS_COUNTS_NEW) GTEST_SKIP() << "a sanitizer owns operator new here";
  TempDir files;
  ASSERT_EQ(::mkdir(files.Sub(kFolder).c_str(), 0755), 0);
  files.Write(std::string(kFolder) + "/" + kName, std::string(4096, 'p'));
  // No settling time: the bytes are kept from the first answer on.
  download::SmallFileCache kept(64, std::chrono::nanoseconds(0));
  Router router;
  router.Add({"/files/<path:name>",
              {"GET"},
              [&](const Request& request, BodySink*) {
                return download::ServeFile(request, files.path(), "", request.params.at("name"),
                                           &kept);
              },
              nullptr});
  ServiceParts parts;
  parts.screen = [](const Request& head) -> std::optional<Response> {
    if (CheckHead(head, "lanhost") != HeadCheck::kServe) return Response::Error(403);
    return std::nullopt;
  };
  const ConnectionContext context = parts.Context(router);
  const std::string target = std::string("/files/") + kFolder + "/" + kName;

  const std::vector<RepeatedGet> rows = {
      {"a bare GET", "GET", "", "HTTP/1.1 200"},
      {"a browser's GET of a file it has", "GET",
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
       "Accept: image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5\r\n"
       "Accept-Language: zh-CN,zh;q=0.8,en-US;q=0.5,en;q=0.3\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Referer: http://lanhost:8001/\r\n"
       "Connection: keep-alive\r\n"
       "If-None-Match: ETAG\r\n"
       "Cache-Control: max-age=0\r\n",
       "HTTP/1.1 304"},
      {"a HEAD", "HEAD", "Accept: */*\r\n", "HTTP/1.1 200"},
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread server([&] {
    BlockPipeSignal();
    countThisThread = true;
    ServeConnection(pair[0], "192.0.2.7", context);
    ::close(pair[0]);
  });
  const int client = pair[1];
  const std::string first = "GET " + target + " HTTP/1.1\r\nHost: lanhost:8001\r\n\r\n";
  ASSERT_TRUE(SendAll(client, first));
  const std::string firstAnswer = ReadAnswer(client);
  const std::string tag = HeaderOf(firstAnswer, "ETag");
  EXPECT_FALSE(tag.empty()) << firstAnswer;

  for (const RepeatedGet& row : rows) {
    if (tag.empty()) break;
    std::string headers = row.headers;
    if (size_t at = headers.find("ETAG"); at != std::string::npos) headers.replace(at, 4, tag);
    const std::string request =
        row.method + " " + target + " HTTP/1.1\r\nHost: lanhost:8001\r\n" + headers + "\r\n";
    auto serveOnce = [&] {
      ASSERT_TRUE(SendAll(client, request));
      const std::string answer = ReadAnswer(client, row.method != "HEAD");
      ASSERT_EQ(answer.compare(0, 12, row.status), 0) << row.label << ": " << answer;
    };
    for (int i = 0; i < 3; ++i) serveOnce();  // warm
    const size_t before = counted.load();
    for (int i = 0; i < 50; ++i) serveOnce();
    EXPECT_EQ(counted.load() - before, 0u) << row.label << ": allocations in 50 answers";
  }
  ::shutdown(client, SHUT_WR);
  ReadUntilClosed(client, 10000);
  ::close(client);
  server.join();
  // The count sees the serving thread at all: its first answers took memory.
  EXPECT_GT(counted.load(), 0u);
  EXPECT_NE(parts.Lines().find("\"GET " + target + " HTTP/1.1\" 200 4.0 KiB in"),
            std::string::npos);
}

}  // namespace
}  // namespace http
