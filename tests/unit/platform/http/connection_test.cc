#include "platform/http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/download/file_response.h"
#include "platform/form/form_sink.h"
#include "platform/form/spool.h"
#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"
#include "platform/http/screen.h"
#include "platform/progress/transfers.h"
#include "platform/resources/memory_budget.h"
#include "service_parts.h"
#include "sockets.h"
#include "temp_dir.h"

namespace http {
namespace {

// One answer read off the wire.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers, without the empty line
  std::string body;
};

// Splits `raw` into answers. HEAD answers (the first `bodiless` ones) and
// 1xx, 204 and 304 answers have no body; the others have Content-Length
// bytes. A truncated answer ends the list.
std::vector<Answer> SplitAnswers(const std::string& raw, bool headRequest) {
  std::vector<Answer> answers;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos || raw.compare(at, 9, "HTTP/1.1 ") != 0) break;
    Answer answer;
    answer.head = raw.substr(at, end - at);
    answer.status = std::stoi(raw.substr(at + 9, 3));
    at = end + 4;
    size_t length = 0;
    size_t field = answer.head.find("\r\nContent-Length: ");
    if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 18));
    bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304 ||
                    (headRequest && answers.empty());
    if (!bodiless) {
      if (at + length > raw.size()) break;
      answer.body = raw.substr(at, length);
      at += length;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

constexpr char kClient[] = "192.0.2.7";

// A site: a small page, files, a form route that records its "data" field
// and stores its "file" part, and a screen that refuses heads carrying
// "X-Refuse" and heads CheckHead refuses for a machine named "lanhost".
class Site {
 public:
  Site() {
    files_.Write("a.txt", "file a\n");
    files_.Write("big.bin", std::string(200 * 1024, 'b'));
    router_.Add({"/small",
                 {"GET"},
                 [](const Request&, BodySink*) { return Response::Html(200, "hello"); },
                 nullptr});
    router_.Add({"/empty",
                 {"GET"},
                 [](const Request&, BodySink*) {
                   Response response = Response::Html(204, "a body 204 must not carry");
                   return response;
                 },
                 nullptr});
    router_.Add({"/files/<path:name>",
                 {"GET"},
                 [this](const Request& request, BodySink*) {
                   return download::ServeFile(request, files_.path(), "",
                                              request.params.at("name"));
                 },
                 nullptr});
    router_.Add(forms::FormRoute(
        "/form", {"POST"},
        [this](const Request&, const forms::Form& form) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (auto data = form.First("data")) recorded_.push_back(*data);
          const forms::FilePart* part = form.FirstFile("file");
          if (part != nullptr && part->file != nullptr && part->filename) {
            part->file->CommitAs(*part->filename);
            recorded_.push_back("file " + *part->filename);
          }
          return Response::Html(200, "stored");
        },
        &spool_));
    router_.Add({"/boom",
                 {"GET"},
                 [](const Request&, BodySink*) -> Response {
                   throw std::runtime_error("secret detail /etc/shadow");
                 },
                 nullptr});
    router_.Add(
        {"/odd", {"GET"}, [](const Request&, BodySink*) -> Response { throw 42; }, nullptr});
    router_.Add({"/full",
                 {"GET"},
                 [](const Request&, BodySink*) -> Response {
                   throw HandlerFailure("disk full under /secret", "The <disk> is full.");
                 },
                 nullptr});
    parts_.screen = [](const Request& head) -> std::optional<Response> {
      if (head.Header("X-Refuse")) return Response::Error(403);
      if (CheckHead(head, "lanhost") != HeadCheck::kServe) return Response::Error(403);
      return std::nullopt;
    };
  }

  // Sends `request` on a fresh connection (then ends the sending side) and
  // returns every byte answered until the engine closed.
  std::string Exchange(const std::string& request, unsigned headSeconds = kHeadSeconds) {
    return Exchange(request, Context(headSeconds));
  }
  // The same on a context of the test's own (made by Context).
  std::string Exchange(const std::string& request, const ConnectionContext& context) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
    std::thread server([&] {
      ServeConnection(pair[0], kClient, context);
      ::close(pair[0]);  // the end of the answers
    });
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < request.size()) {
        ssize_t n = ::send(pair[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(pair[1], SHUT_WR);
    });
    const std::string raw = ReadUntilClosed(pair[1]);
    writer.join();
    server.join();
    ::close(pair[1]);
    return raw;
  }

  // The context the site's connections are served with.
  ConnectionContext Context(unsigned headSeconds = kHeadSeconds) {
    return parts_.Context(router_, 10, headSeconds);
  }

  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  bool SavedAnything() const { return !ReaddirNames(saved_.path()).empty(); }
  // The lines the connections wrote on their log.
  std::string LogLines() { return parts_.Lines(); }

 private:
  TempDir files_;
  TempDir saved_;
  forms::SpoolFolder spool_{saved_.path(), ""};
  Router router_;
  ServiceParts parts_;
  std::mutex mutex_;
  std::vector<std::string> recorded_;
};

std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: lanhost\r\n" + headers + "\r\n";
}

// A GET of /small whose Host field has `value`.
std::string WithHost(const std::string& value) {
  return "GET /small HTTP/1.1\r\nHost: " + value + "\r\n\r\n";
}

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /form HTTP/1.1\r\nHost: lanhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n" +
         headers + "\r\n" + body;
}

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 5) {
    std::string piece = body.substr(at, 5);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::string kMultipart =
    "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n\r\n"
    "uploaded bytes\r\n--zz--\r\n";

struct WireCase {
  const char* name;
  std::string request;
  std::vector<int> statuses = {};            // every answer, interim ones included, in order
  std::vector<std::string> firstHas = {};    // lines the first final answer's head holds
  std::vector<std::string> firstLacks = {};  // texts its head must not hold
  std::vector<std::string> bodies = {};      // the final answers' bodies, when given
  std::vector<std::string> recorded = {};    // what the form route recorded or stored
  bool head = false;                         // the first request is a HEAD
};

std::vector<WireCase> WireCases() {
  const std::string smuggled = Get("/files/a.txt");
  return {
      // HTTP/1.1 as clients use it
      {"keep-alive",
       Get("/small") + Get("/small"),
       {200, 200},
       {"Content-Length: 5"},
       {"Connection:"},
       {"hello", "hello"}},
      {"pipelined in order",
       Get("/small") + Get("/files/a.txt") + Get("/nothing") + Get("/files/big.bin"),
       {200, 200, 404, 200},
       {},
       {},
       {"hello", "file a\n", std::get<std::string>(Response::Error(404).body),
        std::string(200 * 1024, 'b')}},
      {"HTTP/1.0 closes",
       "GET /small HTTP/1.0\r\n\r\n" + Get("/small"),
       {200},
       {"Connection: close"}},
      {"HTTP/1.0 keep-alive asked",
       "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/small"),
       {200, 200},
       {"Connection: keep-alive"}},
      {"Connection: close honoured",
       Get("/small", "Connection: close\r\n") + Get("/small"),
       {200},
       {"Connection: close"}},
      {"no body and no length on 204",
       Get("/empty") + Get("/small"),
       {204, 200},
       {},
       {"Content-Length", "a body"},
       {"", "hello"}},
      {"date and length on every answer", Get("/nothing"), {404}, {"Date: ", "Content-Length: "}},
      {"HEAD has GET's headers and no body",
       "HEAD /files/a.txt HTTP/1.1\r\nHost: lanhost\r\n\r\n" + Get("/small"),
       {200, 200},
       {"Content-Length: 7"},
       {},
       {"", "hello"},
       {},
       true},
      {"absolute-form target", Get("http://lanhost/files/a.txt?x=1"), {200}, {}, {}, {"file a\n"}},
      {"GET with a body read and skipped",
       "GET /small HTTP/1.1\r\nHost: lanhost\r\nContent-Length: 5\r\n\r\nabcde" + Get("/small"),
       {200, 200}},
      {"a length of 0 is no body",
       Get("/small", "Content-Length: 0\r\n") + Get("/small"),
       {200, 200}},
      {"chunked GET body skipped",
       "GET /small HTTP/1.1\r\nHost: lanhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked("0123456789") + Get("/small"),
       {200, 200}},
      {"form by length",
       Post("Content-Length: 7\r\n", "data=hi") + Get("/small"),
       {200, 200},
       {},
       {},
       {"stored", "hello"},
       {"hi"}},
      {"chunked message",
       Post("Transfer-Encoding: chunked\r\n", Chunked("data=chunked+text")),
       {200},
       {},
       {},
       {"stored"},
       {"chunked text"}},
      {"chunked upload",
       "POST /form HTTP/1.1\r\nHost: lanhost\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           Chunked(kMultipart),
       {200},
       {},
       {},
       {},
       {"file up.txt"}},
      {"100-continue when the body is read",
       Post("Content-Length: 7\r\nExpect: 100-continue\r\n", "data=go"),
       {100, 200},
       {},
       {},
       {},
       {"go"}},
      {"no 100-continue for a body not read",
       "POST /nothing HTTP/1.1\r\nHost: lanhost\r\nContent-Length: 7\r\nExpect: "
       "100-continue\r\n\r\ndata=no" +
           Get("/small"),
       {404},
       {"Connection: close"}},
      {"unknown method",
       "BREW /small HTTP/1.1\r\nHost: lanhost\r\n\r\n",
       {405},
       {"Allow: GET, HEAD, OPTIONS"}},
      // the screen
      {"screen refuses a head", Get("/small", "X-Refuse: 1\r\n") + Get("/small"), {403, 200}},
      {"screen refuses before the body",
       Post("X-Refuse: 1\r\nContent-Length: 7\r\n", "data=no") + Get("/small"),
       {403},
       {"Connection: close"}},
      {"screen refuses before the 100-continue",
       Post("X-Refuse: 1\r\nContent-Length: 7\r\nExpect: 100-continue\r\n", "data=no"),
       {403}},
      // limits and bad input
      {"head over 16 KiB",
       Get("/small", "X-Big: " + std::string(17000, 'a') + "\r\n"),
       {431},
       {"Connection: close"}},
      {"too many header lines",
       Get("/small",
           [] {
             std::string lines;
             for (size_t i = 0; i <= kMaxHeaderLines; ++i)
               lines += "X-" + std::to_string(i) + ": y\r\n";
             return lines;
           }()),
       {431}},
      {"as many header lines as allowed",
       Get("/small",
           [] {
             std::string lines;
             for (size_t i = 0; i + 1 < kMaxHeaderLines; ++i) {
               lines += "X-" + std::to_string(i) + ": y\r\n";
             }
             return lines;
           }()),
       {200}},
      {"target too long",
       Get("/" + std::string(9000, 't')) + Get("/small"),
       {414},
       {"Connection: close"}},
      {"target of 200 KB", Get("/" + std::string(200000, 't')), {414}},
      {"length with chunked",
       Post("Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", "data=no") + smuggled,
       {400},
       {"Connection: close"}},
      {"conflicting lengths",
       Post("Content-Length: 7\r\nContent-Length: " + std::to_string(7 + smuggled.size()) + "\r\n",
            "data=no" + smuggled),
       {400}},
      {"conflicting lengths in one line",
       Post("Content-Length: 7, " + std::to_string(7 + smuggled.size()) + "\r\n",
            "data=no" + smuggled),
       {400}},
      {"length not a number", Post("Content-Length: abc\r\n", "data=no"), {400}},
      {"negative length", Post("Content-Length: -7\r\n", "data=no"), {400}},
      {"chunked then gzip",
       Post("Transfer-Encoding: chunked, gzip\r\n", Chunked("data=no")) + smuggled,
       {400},
       {"Connection: close"}},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", "data=no") + smuggled, {400}},
      {"gzip then chunked",
       Post("Transfer-Encoding: gzip, chunked\r\n", Chunked("data=no")) + smuggled,
       {501},
       {"Connection: close"}},
      {"chunked twice",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Chunked("data=no")),
       {400}},
      {"bad chunk size",
       Post("Transfer-Encoding: chunked\r\n", "zz\r\ndata=no\r\n0\r\n\r\n") + smuggled,
       {400}},
      {"body cut off", Post("Content-Length: 70\r\n", "data=no"), {}},
      {"unknown version",
       "GET /small HTTP/2.0\r\n\r\n" + Get("/small"),
       {505},
       {"Connection: close"}},
      {"malformed version", "GET /small HTTX/1.1\r\n\r\n", {400}},
      {"bare LF line ends", "GET /small HTTP/1.1\nHost: x\n\n", {400}},
      {"garbage", "GARBAGE\r\n\r\n", {400}},
      {"encoded NUL", Get("/files/a.txt%00.png") + Get("/small"), {400, 200}},
      {"encoded NUL in the query", Get("/small?x=%00"), {400}},
      {"encoded NUL with a body",
       Post("Content-Length: 7\r\n", "data=no").replace(5, 5, "/form?%00") + Get("/small"),
       {400},
       {"Connection: close"}},
      // the wire as RFC 9112 and RFC 9110 have it
      {"empty line after a body, before the next request",
       Post("Content-Length: 7\r\n", "data=hi") + "\r\n" + Get("/small"),
       {200, 200},
       {},
       {},
       {"stored", "hello"},
       {"hi"}},
      {"empty lines before the first request", "\r\n\r\n" + Get("/small"), {200}},
      {"more empty lines than are ignored",
       [] {
         std::string lines;
         for (size_t i = 0; i <= kMaxLeadingEmptyLines; ++i) lines += "\r\n";
         return lines;
       }() +
           Get("/small"),
       {400},
       {"Connection: close"}},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /form HTTP/1.0\r\nHost: lanhost\r\nConnection: keep-alive\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked("data=no") + smuggled,
       {400},
       {"Connection: close"}},
      {"HTTP/1.1 without Host",
       "GET /small HTTP/1.1\r\n\r\n" + Get("/small"),
       {400},
       {"Connection: close"}},
      {"HTTP/1.0 without Host", "GET /small HTTP/1.0\r\n\r\n", {200}, {}, {}, {"hello"}},
      {"two Host fields",
       Get("/small", "Host: lanhost\r\n") + Get("/small"),
       {400},
       {"Connection: close"}},
      {"two Host fields in HTTP/1.0",
       "GET /small HTTP/1.0\r\nHost: lanhost\r\nhost: other.example\r\n\r\n",
       {400}},
      // RFC 9112 §3.2: a Host value that is not uri-host [":" port] (RFC 3986
      // §3.2.2, §3.2.3) is refused as Host twice is: 400 and close
      {"Host with user info",
       WithHost("user@192.168.1.20:8001") + Get("/small"),
       {400},
       {"Connection: close"}},
      {"Host with a path", WithHost("lanhost/small") + Get("/small"), {400}, {"Connection: close"}},
      {"Host with a space inside", WithHost("lan host") + Get("/small"), {400}},
      {"Host with a port not of digits", WithHost("lanhost:80a") + Get("/small"), {400}},
      {"Host with two ports", WithHost("lanhost:8001:8001") + Get("/small"), {400}},
      {"Host with an unclosed bracket", WithHost("[::1") + Get("/small"), {400}},
      {"Host with bytes after its bracket", WithHost("[::1]x") + Get("/small"), {400}},
      {"Host with a byte past ASCII", WithHost("lanhost\xc3\xa9") + Get("/small"), {400}},
      // a valid Host value names this machine or another: the screen's to judge
      {"Host of another machine", WithHost("other.example:8001") + Get("/small"), {403, 200}},
      {"empty Host", WithHost("") + Get("/small"), {403, 200}},
      {"Host of an own address and port", WithHost("192.168.1.20:8001"), {200}, {}, {}, {"hello"}},
      {"Host of an IPv6 literal", WithHost("[::1]:8001"), {200}, {}, {}, {"hello"}},
      {"HTTP/1.2 served as HTTP/1.1",
       "GET /small HTTP/1.2\r\nHost: lanhost\r\n\r\n" + Get("/small"),
       {200, 200},
       {},
       {"Connection:"},
       {"hello", "hello"}},
      {"HTTP/1.9 without Host", "GET /small HTTP/1.9\r\n\r\n", {400}},
      {"HTTP/3.0", "GET /small HTTP/3.0\r\nHost: lanhost\r\n\r\n", {505}},
      {"bare LF line ends with a request behind",
       "GET /small HTTP/1.1\nHost: lanhost\n\n" + Get("/small"),
       {400},
       {"Connection: close"}},
      {"two satisfiable ranges",
       Get("/files/a.txt", "Range: bytes=0-1,3-4\r\n"),
       {200},
       {"Content-Length: 7"},
       {"Content-Range"},
       {"file a\n"}},
      {"no satisfiable range of two", Get("/files/a.txt", "Range: bytes=10-,20-30\r\n"), {416}},
      {"absolute-form of another authority",
       Get("http://other.example/small") + Get("/small"),
       {403, 200}},
      {"absolute-form of an own authority, another Host",
       "GET http://lanhost:8001/small HTTP/1.1\r\nHost: other.example\r\n\r\n",
       {200},
       {},
       {},
       {"hello"}},
      {"absolute-form without Host", "GET http://lanhost/small HTTP/1.1\r\n\r\n", {400}},
      {"folded header line",
       Get("/small", "X-Fold: a\r\n folded\r\n") + Get("/small"),
       {400},
       {"Connection: close"}},
      {"folded header line by a tab", Get("/small", "X-Fold: a\r\n\tfolded\r\n"), {400}},
      {"folded onto an empty value", Get("/small", "X-Fold:\r\n folded\r\n"), {400}},
      {"folded Content-Length",
       Post("Content-Length:\r\n 7\r\n", "data=no") + smuggled,
       {400},
       {"Connection: close"}},
  };
}

TEST(ConnectionTest, WireCases) {
  for (const WireCase& row : WireCases()) {
    Site site;
    const std::string raw = site.Exchange(row.request);
    const std::string lines = site.LogLines();
    std::vector<Answer> answers = SplitAnswers(raw, row.head);
    std::vector<int> statuses;
    for (const Answer& answer : answers) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, row.statuses) << row.name << "\n" << raw.substr(0, 600);
    // Every final answer has its one log line, an interim one none.
    size_t finals = 0;
    for (int status : statuses) finals += status >= 200 ? 1 : 0;
    EXPECT_EQ(Count(lines, std::string(kClient) + " - - ["), finals) << row.name << "\n" << lines;
    const Answer* first = nullptr;
    for (const Answer& answer : answers) {
      if (answer.status >= 200) {
        first = &answer;
        break;
      }
    }
    for (const std::string& line : row.firstHas) {
      ASSERT_NE(first, nullptr) << row.name;
      EXPECT_NE(first->head.find("\r\n" + line), std::string::npos)
          << row.name << ": " << line << "\n"
          << first->head;
    }
    for (const std::string& text : row.firstLacks) {
      ASSERT_NE(first, nullptr) << row.name;
      EXPECT_EQ(first->head.find(text), std::string::npos) << row.name << ": " << text;
    }
    if (!row.bodies.empty()) {
      std::vector<std::string> bodies;
      for (const Answer& answer : answers) {
        if (answer.status >= 200) bodies.push_back(answer.body);
      }
      EXPECT_TRUE(bodies == row.bodies) << row.name;
    }
    EXPECT_EQ(site.recorded(), row.recorded) << row.name;
    if (row.recorded.empty()) {
      EXPECT_FALSE(site.SavedAnything()) << row.name;
    }
    EXPECT_EQ(lines.find("file a\n"), std::string::npos) << row.name;
  }
}

// The log line names the request as sent: the target not decoded, the
// absolute form kept.
TEST(ConnectionTest, LogsTheRequestAsSent) {
  Site site;
  site.Exchange(Get("http://lanhost/files/%61.txt?q=1"));
  const std::string lines = site.LogLines();
  EXPECT_NE(lines.find(std::string(kClient) + " - - ["), std::string::npos) << lines;
  // A download's line ends with what moved and how long it took.
  EXPECT_NE(lines.find("] \"GET http://lanhost/files/%61.txt?q=1 HTTP/1.1\" 200 7 B in "),
            std::string::npos)
      << lines;
}

// Waits, within a bound, until `transfers` satisfy `done`.
template <typename Condition>
bool WaitForTransfers(const progress::TransferRegistry& transfers, Condition done) {
  return WaitFor([&] { return done(transfers.Snapshot()); });
}

// One connection served on a thread from one end of a socketpair; the test
// holds the other end, `client`. The server thread blocks SIGPIPE as the
// listener's threads do, so a client gone is an error, not a signal.
class PairConnection {
 public:
  PairConnection(const Router& router, ServiceParts& parts) : context_(parts.Context(router)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    client = pair[1];
    server_ = std::thread([this, fd = pair[0]] {
      BlockPipeSignal();
      ServeConnection(fd, kClient, context_);
      ::close(fd);
    });
  }
  // Waits for the server's end of the connection.
  void Join() {
    if (server_.joinable()) server_.join();
  }
  ~PairConnection() {
    if (client >= 0) ::close(client);
    Join();
  }
  void Send(const std::string& text) const {
    ASSERT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  int client = -1;

 private:
  ConnectionContext context_;
  std::thread server_;
};

// A handler that throws is answered with a plain 500 that shows nothing of
// the failure, the connection goes on, and the log has one line naming the
// request and the exception's message.
TEST(ConnectionTest, AFailingHandlerIsAPlain500AndOneLine) {
  Site site;
  const std::string raw = site.Exchange(Get("/boom") + Get("/odd") + Get("/full") + Get("/small"));
  std::vector<Answer> answers = SplitAnswers(raw, false);
  ASSERT_EQ(answers.size(), 4u) << raw;
  EXPECT_EQ(answers[0].status, 500);
  EXPECT_NE(answers[0].body.find("500 Internal Server Error"), std::string::npos);
  EXPECT_EQ(raw.find("secret"), std::string::npos) << raw;
  EXPECT_EQ(answers[1].status, 500);
  // a failure the handler words for its client: its note, escaped, and
  // still nothing of what it logs
  EXPECT_EQ(answers[2].status, 500);
  EXPECT_NE(answers[2].body.find("<p>The &lt;disk&gt; is full.</p>"), std::string::npos)
      << answers[2].body;
  EXPECT_EQ(answers[3].body, "hello");
  const std::string lines = site.LogLines();
  EXPECT_NE(lines.find("http: handler for GET /boom failed: secret detail /etc/shadow\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("http: handler for GET /odd failed: unknown exception\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("http: handler for GET /full failed: disk full under /secret\n"),
            std::string::npos)
      << lines;
}

// A router serving the files of `folder` under /files/.
void AddFiles(Router& router, const TempDir& folder) {
  router.Add({"/files/<path:name>",
              {"GET"},
              [&folder](const Request& request, BodySink*) {
                return download::ServeFile(request, folder.path(), "", request.params.at("name"));
              },
              nullptr});
}

// A download and an upload are listed while they run, with their name,
// length and bytes so far; they leave once done, and their log lines end
// with what moved. Other answers' lines do not.
TEST(ConnectionTest, TransfersAreListedWhileTheyRunAndLeaveWhenDone) {
  TempDir files;
  TempDir saved;
  forms::SpoolFolder spool(saved.path(), "");
  const std::string big(8 * 1024 * 1024, 'x');
  files.Write("big.bin", big);
  Router router;
  AddFiles(router, files);
  router.Add(forms::FormRoute(
      "/form", {"POST"},
      [](const Request&, const forms::Form& form) {
        const forms::FilePart* part = form.FirstFile("file");
        if (part != nullptr && part->file != nullptr) part->file->CommitAs("up");
        return Response::Html(200, "stored");
      },
      &spool));
  router.Add({"/small",
              {"GET"},
              [](const Request&, BodySink*) { return Response::Html(200, "hi"); },
              nullptr});
  ServiceParts parts;
  PairConnection connection(router, parts);
  const int client = connection.client;
  auto sendText = [&](const std::string& text) { connection.Send(text); };
  auto readAnswer = [&](size_t bodyBytes) {
    std::string raw;
    ReceiveUntil(
        client, raw,
        [bodyBytes](const std::string& got) {
          const size_t head = got.find("\r\n\r\n");
          return head != std::string::npos && got.size() - head - 4 >= bodyBytes;
        },
        20000);
    return raw;
  };

  // The client reads 3 MiB, then stops: the rest waits in the socket.
  sendText(Get("/files/big.bin"));
  std::string raw;
  auto atLeast = [](size_t bytes) {
    return [bytes](const std::string& got) { return got.size() >= bytes; };
  };
  ASSERT_TRUE(ReceiveUntil(client, raw, atLeast(3 * 1024 * 1024), 20000));
  ASSERT_TRUE(
      WaitForTransfers(parts.transfers, [](const std::vector<progress::TransferView>& views) {
        return views.size() == 1 && views[0].done >= 1024 * 1024;
      }));
  progress::TransferView sending = parts.transfers.Snapshot().at(0);
  EXPECT_EQ(sending.direction, progress::Direction::kSend);
  EXPECT_EQ(sending.name, "/files/big.bin");
  EXPECT_EQ(sending.total, big.size());
  EXPECT_LT(sending.done, big.size());
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  const size_t whole = raw.find("\r\n\r\n") + 4 + big.size();
  ASSERT_TRUE(ReceiveUntil(client, raw, atLeast(whole), 20000));
  EXPECT_TRUE(WaitForTransfers(
      parts.transfers,
      [](const std::vector<progress::TransferView>& views) { return views.empty(); }));

  // An upload: half of its body, then the rest.
  const std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"video.mp4\"\r\n\r\n" +
      std::string(100000, 'v') + "\r\n--zz--\r\n";
  sendText(
      "POST /form HTTP/1.1\r\nHost: lanhost\r\n"
      "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 50000));
  ASSERT_TRUE(
      WaitForTransfers(parts.transfers, [](const std::vector<progress::TransferView>& views) {
        // The name shows once the first piece is in, the rest of the half
        // possibly a moment later.
        return views.size() == 1 && views[0].name == "video.mp4" && views[0].done >= 50000u;
      }));
  progress::TransferView receiving = parts.transfers.Snapshot().at(0);
  EXPECT_EQ(receiving.direction, progress::Direction::kReceive);
  EXPECT_EQ(receiving.total, body.size());
  EXPECT_EQ(receiving.done, 50000u);
  sendText(body.substr(50000));
  EXPECT_EQ(readAnswer(6).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(parts.transfers.Snapshot().empty()) << "gone before the answer";

  sendText(Get("/small", "Connection: close\r\n"));
  readAnswer(2);
  connection.Join();
  const std::string lines = parts.Lines();
  EXPECT_NE(lines.find("\"GET /files/big.bin HTTP/1.1\" 200 8.0 MiB in "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\"POST /form HTTP/1.1\" 200 " + std::to_string(body.size() / 1024) + "."),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\"GET /small HTTP/1.1\" 200\n"), std::string::npos) << lines;
}

// A download the client gives up on leaves the transfers too.
TEST(ConnectionTest, ATransferCutOffLeavesTheList) {
  TempDir files;
  files.Write("big.bin", std::string(8 * 1024 * 1024, 'x'));
  Router router;
  AddFiles(router, files);
  ServiceParts parts;
  PairConnection connection(router, parts);
  connection.Send(Get("/files/big.bin"));
  ASSERT_TRUE(WaitForTransfers(
      parts.transfers,
      [](const std::vector<progress::TransferView>& views) { return views.size() == 1; }));
  ::close(connection.client);
  connection.client = -1;
  connection.Join();
  EXPECT_TRUE(parts.transfers.Snapshot().empty());
  const std::string lines = parts.Lines();
  EXPECT_NE(lines.find("\"GET /files/big.bin HTTP/1.1\" 200 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("8.0 MiB in"), std::string::npos) << "what moved, not the length: " << lines;
}

// Sends a byte of a head that never ends on `fd` every 100 ms until the
// other end closes, for `seconds` at most; how long it stayed open, or a
// negative count when it was still open. `answered` tells whether anything
// came back.
double TrickleUntilClosed(int fd, double seconds, bool& answered) {
  using Clock = std::chrono::steady_clock;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 's');
  const Clock::time_point start = Clock::now();
  answered = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const double open = std::chrono::duration<double>(Clock::now() - start).count();
    if (open >= seconds) break;
    if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) return open;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) == 1) {
      char byte;
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got > 0) answered = true;
      if (got <= 0) return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return -1;
}

// A head that is not whole within its deadline of its first byte ends the
// connection without an answer, at the deadline: bytes that keep coming do
// not extend it, and it is not the idle timeout. One that is whole in time
// is answered.
// An empty line a client sends after a body is not the start of a head:
// the connection then waits as an idle one does, not only for the head's
// deadline.
TEST(ConnectionTest, AnEmptyLineDoesNotStartTheHeadsDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Router router;
  router.Add(
      {"/", {"GET"}, [](const Request&, BodySink*) { return Response::Html(200, "ok"); }, nullptr});
  ServiceParts parts;
  ConnectionContext context = parts.Context(router, 60, 1);
  std::thread server([&] {
    ServeConnection(pair[0], kClient, context);
    ::close(pair[0]);
  });
  ASSERT_EQ(::send(pair[1], "\r\n", 2, MSG_NOSIGNAL), 2);
  // Twice the head's deadline, then the request.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string request = "GET / HTTP/1.1\r\nHost: lanhost\r\nConnection: close\r\n\r\n";
  ::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[13] = {};
  pollfd entry{pair[1], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  EXPECT_EQ(::recv(pair[1], buffer, 12, 0), 12) << "closed with no answer";
  EXPECT_STREQ(buffer, "HTTP/1.1 200");
  ::shutdown(pair[1], SHUT_RDWR);
  server.join();
  ::close(pair[1]);
}

TEST(ConnectionTest, AHeadMustBeWholeWithinItsDeadline) {
  constexpr unsigned kHeadDeadline = 1;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Router router;
  ServiceParts parts;
  ConnectionContext context = parts.Context(router, 60, kHeadDeadline);
  std::thread server([&] {
    ServeConnection(pair[0], kClient, context);
    ::close(pair[0]);
  });
  bool answered = false;
  const double open = TrickleUntilClosed(pair[1], 5, answered);
  EXPECT_GE(open, 0) << "a trickling head is still open after 5 s (its deadline is 1 s)";
  if (open >= 0) {
    EXPECT_GE(open, kHeadDeadline * 0.9) << "closed before the head's deadline";
    EXPECT_LT(open, kHeadDeadline + 1.0) << "closed " << open << " s after the head's first byte";
  }
  EXPECT_FALSE(answered);
  ::shutdown(pair[1], SHUT_RDWR);
  server.join();
  ::close(pair[1]);

  // Whole in two pieces, within the deadline: answered.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread again([&] {
    ServeConnection(pair[0], kClient, context);
    ::close(pair[0]);
  });
  const std::string first = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string rest = "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(pair[1], first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::send(pair[1], rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  char buffer[9] = {};
  pollfd entry{pair[1], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  EXPECT_EQ(::recv(pair[1], buffer, 8, 0), 8);
  EXPECT_STREQ(buffer, "HTTP/1.1");
  ::shutdown(pair[1], SHUT_RDWR);
  again.join();
  ::close(pair[1]);
}

// A download the client does not take ends once nothing has moved for the
// idle timeout: the engine gives up sending, its thread returns, and the
// request's line says what moved, not the file's length.
TEST(ConnectionTest, ADownloadTheClientDoesNotTakeEndsAfterTheIdleTimeout) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned kIdleSeconds = 1;
  TempDir files;
  files.Write("big.bin", std::string(32 * 1024 * 1024, 'x'));
  Router router;
  AddFiles(router, files);
  ServiceParts parts;
  ConnectionContext context = parts.Context(router, kIdleSeconds);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> ended{false};
  std::thread server([&] {
    BlockPipeSignal();
    ServeConnection(pair[0], kClient, context);
    ended = true;
    ::close(pair[0]);
  });
  const Clock::time_point start = Clock::now();
  const std::string request = Get("/files/big.bin");
  EXPECT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The client never reads.
  while (!ended && Clock::now() - start < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const bool gaveUp = ended;
  ::close(pair[1]);  // ends the connection if the engine did not
  server.join();
  ASSERT_TRUE(gaveUp) << "still sending to a client that takes nothing after 6 s "
                         "(the idle timeout is 1 s)";
  EXPECT_GE(took, kIdleSeconds * 0.9) << "gave up before the idle timeout";
  EXPECT_LT(took, kIdleSeconds + 0.75) << "gave up " << took << " s after the request";
  const std::string lines = parts.Lines();
  EXPECT_NE(lines.find("\"GET /files/big.bin HTTP/1.1\" 200 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" in "), std::string::npos) << "what moved: " << lines;
  EXPECT_EQ(lines.find("32.0 MiB in"), std::string::npos)
      << "what moved, not the length: " << lines;
}

// A download taken slowly, with less than the idle timeout between the
// client's reads, goes on to its end however long it takes in all.
TEST(ConnectionTest, ADownloadTakenSlowlyIsNotCutOff) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned kIdleSeconds = 1;
  constexpr size_t kLength = 1024 * 1024;
  TempDir files;
  files.Write("slow.bin", std::string(kLength, 's'));
  Router router;
  AddFiles(router, files);
  ServiceParts parts;
  ConnectionContext context = parts.Context(router, kIdleSeconds);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread server([&] {
    BlockPipeSignal();
    ServeConnection(pair[0], kClient, context);
    ::close(pair[0]);
  });
  const Clock::time_point start = Clock::now();
  const std::string request = Get("/files/slow.bin", "Connection: close\r\n");
  EXPECT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // 128 KiB every 300 ms: the whole takes more than twice the idle timeout.
  std::string raw;
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pollfd entry{pair[1], POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(pair[1], buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    raw.append(buffer.data(), static_cast<size_t>(got));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  server.join();
  ::close(pair[1]);
  EXPECT_GT(took, 2.0 * kIdleSeconds);
  const size_t body = raw.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << raw.substr(0, 200);
  EXPECT_EQ(raw.size() - body - 4, kLength) << "cut off after " << took << " s";
  const std::string lines = parts.Lines();
  EXPECT_NE(lines.find("\"GET /files/slow.bin HTTP/1.1\" 200 1.0 MiB in "), std::string::npos)
      << lines;
}

TEST(TransferCodingTest, OnlyChunkedAloneIsRead) {
  struct Row {
    const char* value;
    int status;
  } rows[] = {
      {"chunked", 0}, {"Chunked", 0},         {" chunked ", 0},          {"chunked, gzip", 400},
      {"gzip", 400},  {"gzip, chunked", 501}, {"chunked, chunked", 400}, {"identity, chunked", 501},
      {"", 400},      {", chunked", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(TransferCodingStatus(row.value), row.status) << row.value;
}

TEST(TargetPathTest, DecodesThePathOfTheTarget) {
  struct Row {
    const char* target;
    std::optional<std::string> path;
  } rows[] = {
      {"/files/a%20b.txt", "/files/a b.txt"},
      {"/a+b", "/a+b"},
      {"/a%zz%4", "/a%zz%4"},
      {"/a%", "/a%"},
      {"/a%2Fb?x=%41", "/a/b"},
      {"http://host/a%41", "/aA"},
      {"HTTPS://host", "/"},
      {"/a%00b", std::nullopt},
      {"/a?b=%00", std::nullopt},
      {"*", "*"},
  };
  for (const Row& row : rows) EXPECT_EQ(TargetPath(row.target), row.path) << row.target;
}

// --- The memory budget ---------------------------------------------------------

struct BudgetCase {
  const char* name;
  uint64_t budget;
  std::string request;
  std::vector<int> statuses;               // every answer, in order
  std::vector<std::string> recorded = {};  // what the form route recorded
};

std::string WithLength(const std::string& body, const std::string& more = "") {
  return Post("Content-Length: " + std::to_string(body.size()) + "\r\n" + more, body);
}

std::vector<BudgetCase> BudgetCases() {
  const std::string bigHead = "X-Big: " + std::string(4000, 'h') + "\r\n";
  const std::string text80 = "data=" + std::string(80 * 1024, 't');
  const std::string text300 = "data=" + std::string(300 * 1024, 't');
  return {
      {"a head within the first buffer takes nothing", 0, Get("/small"), {200}},
      {"a head grown past the budget", 0, Get("/small", bigHead) + Get("/small"), {503}},
      {"a head grown within the budget", 16 * 1024, Get("/small", bigHead), {200}},
      {"a short body within the budget",
       64,
       WithLength("data=hi") + Get("/small"),
       {200, 200},
       {"hi"}},
      {"a body buffer past the budget", 64 * 1024, WithLength(text300) + Get("/small"), {503}},
      {"no interim answer when the body buffer is refused",
       64 * 1024,
       WithLength(text300, "Expect: 100-continue\r\n"),
       {503}},
      {"an unknown length takes the whole body buffer",
       128 * 1024,
       Post("Transfer-Encoding: chunked\r\n", Chunked("data=hi")),
       {503}},
      {"text past the budget", 100 * 1024, WithLength(text80), {503}},
      {"text within the budget",
       200 * 1024,
       WithLength(text80),
       {200},
       {std::string(80 * 1024, 't')}},
  };
}

constexpr char kBudgetLine[] = "http: request data in memory reached its budget (";

// A request whose head, body buffer or form text would go past the budget is
// answered 503 with Retry-After before it takes more, and the connection is
// closed; the episode has its line. Everything is given back at the end.
TEST(ConnectionTest, RequestsPastTheMemoryBudgetAre503) {
  for (const BudgetCase& row : BudgetCases()) {
    Site site;
    resources::MemoryBudget budget(row.budget);
    ConnectionContext context = site.Context();
    context.budget = &budget;
    const std::string raw = site.Exchange(row.request, context);
    std::vector<Answer> answers = SplitAnswers(raw, false);
    std::vector<int> statuses;
    for (const Answer& answer : answers) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, row.statuses) << row.name << "\n" << raw.substr(0, 300);
    EXPECT_EQ(site.recorded(), row.recorded) << row.name;
    EXPECT_EQ(budget.used(), 0u) << row.name << ": not all given back";
    const bool refused = !answers.empty() && answers.back().status == 503;
    EXPECT_EQ(Count(site.LogLines(), kBudgetLine), refused ? 1u : 0u) << row.name << "\n"
                                                                      << site.LogLines();
    if (refused) {
      EXPECT_NE(answers.back().head.find("\r\nRetry-After: 10"), std::string::npos) << row.name;
      EXPECT_NE(answers.back().head.find("\r\nConnection: close"), std::string::npos) << row.name;
      EXPECT_NE(answers.back().body.find("503 Service Unavailable"), std::string::npos) << row.name;
    }
  }
}

// Refusals in a row are one episode: one line for them all.
TEST(ConnectionTest, OneBudgetLinePerEpisode) {
  Site site;
  resources::MemoryBudget budget(0);
  ConnectionContext context = site.Context();
  context.budget = &budget;
  const std::string bigHead = Get("/small", "X-Big: " + std::string(4000, 'h') + "\r\n");
  for (int i = 0; i < 3; ++i) {
    std::vector<Answer> answers = SplitAnswers(site.Exchange(bigHead, context), false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 503);
  }
  EXPECT_EQ(Count(site.LogLines(), kBudgetLine), 1u) << site.LogLines();
  EXPECT_EQ(Count(site.LogLines(), "\" 503"), 3u) << site.LogLines();
}

// --- The least rate of a body ----------------------------------------------------

// A clock the test moves by hand.
class HandClock {
 public:
  BodyClock Function() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_)); };
  }
  void Advance(double seconds) { now_ += static_cast<int64_t>(seconds * 1e9); }

 private:
  std::atomic<int64_t> now_{int64_t{1} << 40};
};

// A body sent in steps: the clock moves, then bytes are sent (and read by
// the engine before the next step).
struct PaceStep {
  double seconds;
  size_t bytes;
};

struct PaceCase {
  const char* name;
  std::vector<PaceStep> steps;  // the first moves the clock by nothing
  size_t missing;               // bytes of the body never sent
  int status;                   // the answer
};

// Waits, within a bound, until the engine has read everything sent to `fd`.
bool ReadByEngine(int fd) {
  for (int i = 0; i < 2000; ++i) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Serves one connection on `context`; sends `head`, then each step's bytes
// of `body`; returns every byte answered until the engine closed.
std::string PacedExchange(const ConnectionContext& context, HandClock& clock,
                          const std::string& head, const std::string& body,
                          const std::vector<PaceStep>& steps) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
  std::thread server([&] {
    BlockPipeSignal();
    ServeConnection(pair[0], kClient, context);
    ::shutdown(pair[0], SHUT_RDWR);
  });
  ::send(pair[1], head.data(), head.size(), MSG_NOSIGNAL);
  size_t sent = 0;
  for (const PaceStep& step : steps) {
    EXPECT_TRUE(ReadByEngine(pair[0]));
    clock.Advance(step.seconds);
    if (::send(pair[1], body.data() + sent, step.bytes, MSG_NOSIGNAL) <= 0) break;
    sent += step.bytes;
  }
  ::shutdown(pair[1], SHUT_WR);
  const std::string raw = ReadUntilClosed(pair[1]);
  server.join();
  ::close(pair[0]);
  ::close(pair[1]);
  return raw;
}

// With Apache's default rate (nothing asked for 20 s, then 500 bytes a
// second: due by 20 s plus a second per 500 bytes), on a clock moved by
// hand. Each step stays within, or goes past, the time the bytes before it
// gave, whichever moment the engine reads the clock: the body starts when
// its head has been read, and a step's bytes are read before the next.
std::vector<PaceCase> PaceCases() {
  return {
      {"whole within the grace", {{0, 100}, {19, 900}}, 0, 200},
      {"silent through the grace, then whole", {{0, 10}, {20, 990}}, 0, 200},
      {"600 bytes a second for 100 s",
       {{0, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000},
        {10, 6000}},
       0,
       200},
      {"late after the grace", {{0, 100}, {21, 1}}, 1000, 408},
      {"late after keeping up for a while", {{0, 10000}, {39, 1000}, {4, 1}}, 1000, 408},
  };
}

size_t StepBytes(const std::vector<PaceStep>& steps) {
  size_t bytes = 0;
  for (const PaceStep& step : steps) bytes += step.bytes;
  return bytes;
}

// A body behind its least rate is answered 408 and closed, and nothing of
// it is stored; a body that keeps up is served, however long it takes.
TEST(ConnectionTest, ABodyBehindItsLeastRateIs408) {
  for (const PaceCase& row : PaceCases()) {
    for (const bool upload : {false, true}) {
      Site site;
      HandClock clock;
      ConnectionContext context = site.Context();
      context.bodyClock = clock.Function();
      const size_t length = StepBytes(row.steps) + row.missing;
      std::string body;
      std::string type = "application/x-www-form-urlencoded";
      if (upload) {
        const std::string open =
            "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n\r\n";
        const std::string close = "\r\n--zz--\r\n";
        body = open + std::string(length - open.size() - close.size(), 'u') + close;
        type = "multipart/form-data; boundary=zz";
      } else {
        body = "data=" + std::string(length - 5, 'd');
      }
      const std::string head = "POST /form HTTP/1.1\r\nHost: lanhost\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      const std::string raw = PacedExchange(context, clock, head, body, row.steps);
      const std::string label = std::string(row.name) + (upload ? " (upload)" : " (text)");
      std::vector<Answer> answers = SplitAnswers(raw, false);
      ASSERT_EQ(answers.size(), 1u) << label << "\n" << raw.substr(0, 300);
      EXPECT_EQ(answers[0].status, row.status) << label;
      const std::string lines = site.LogLines();
      EXPECT_EQ(Count(lines, std::string(kClient) + " - - ["), 1u) << label << "\n" << lines;
      if (row.status == 408) {
        EXPECT_NE(answers[0].head.find("\r\nConnection: close"), std::string::npos) << label;
        EXPECT_TRUE(site.recorded().empty()) << label;
        EXPECT_FALSE(site.SavedAnything()) << label;
        // The line says how much of the body came.
        EXPECT_NE(lines.find("\" 408 "), std::string::npos) << label << "\n" << lines;
        EXPECT_NE(lines.find("B in "), std::string::npos) << label << "\n" << lines;
      } else {
        EXPECT_EQ(site.recorded().size(), 1u) << label;
      }
    }
  }
}

}  // namespace
}  // namespace http
