/*
 * Drives ServeConnection over local socket pairs, with the server on its own thread and the test
 * holding the client end. Table rows send raw request bytes through Site::Exchange, split what
 * comes back with SplitAnswers, and compare statuses, heads, bodies, stored uploads and log lines.
 * The transfer tests use PairConnection instead, to stop halfway through a download or upload and
 * look at the process-wide transfer list. CapturedLog has to exist before the traffic it records,
 * and its text is taken once the server thread has been joined. Two small tables at the end test
 * the header and target parsers directly.
 */
#include "platform/http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/http/file_response.h"
#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"
#include "platform/http/spool.h"
#include "platform/http/transfers.h"
#include "temp_dir.h"

namespace http {
namespace {

// One answer read off the wire.
struct Answer {
  int status = 0;
  // The status line has no line break before it, while every header line does, so a search for a
  // line break plus a name finds headers only.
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
    // Bytes that do not start with a status line end the list, so stray output after an answer
    // shows up as a missing status in the comparison.
    if (end == std::string::npos || raw.compare(at, 9, "HTTP/1.1 ") != 0) break;
    Answer answer;
    answer.head = raw.substr(at, end - at);
    answer.status = std::stoi(raw.substr(at + 9, 3));
    at = end + 4;
    size_t length = 0;
    size_t field = answer.head.find("\r\nContent-Length: ");
    // 18 is the length of the searched text: the line break's 2 bytes and 16 for the name, colon
    // and space. stoul stops at the end of the digits.
    if (field != std::string::npos) length = std::stoul(answer.head.substr(field + 18));
    // The HEAD exemption covers only the first answer, so a GET pipelined after a HEAD still has
    // its body read by length. Without it, the length in a HEAD answer would swallow the next
    // answer's bytes.
    bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304 ||
                    (headRequest && answers.empty());
    if (!bodiless) {
      // The answer is dropped whole, not kept with a short body, so a cut-off answer shows as a
      // missing status.
      if (at + length > raw.size()) break;
      answer.body = raw.substr(at, length);
      at += length;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

// Standard error redirected into a temporary file while it lives: the
// service log's lines.
class CapturedLog {
 public:
  // Standard error is duplicated before the constructor body points it at the temporary file; that
  // copy is the only way back to the original.
  CapturedLog() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedLog() {
    Restore();
    std::fclose(file_);
  }
  // Restores standard error and returns what was written meanwhile.
  std::string Take() {
    // Restoring first ends the capture, so nothing written after this call lands in the file.
    Restore();
    std::string text;
    // The redirected descriptor shares its file offset with file_, so after logging it stands at
    // the end. Without the rewind, the read would find nothing.
    std::rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  void Restore() {
    // A negative saved_ means already restored. Take and the destructor both come through here,
    // and the second call must not close a descriptor number that may be in use again.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The peer name handed to ServeConnection. Log lines start with it, which is how the tests count
// them.
constexpr char kClient[] = "192.0.2.7";

// A site: a small page, files, a form route that records its "data" field
// and stores its "file" part, and a screen that refuses heads carrying
// "X-Refuse".
class Site {
 public:
  Site() {
    files_.Write("a.txt", "file a\n");
    // 204800 bytes, more than the 65536-byte receive buffer in Exchange, so the answer needs
    // several reads.
    files_.Write("big.bin", std::string(200 * 1024, 'b'));
    router_.Add(
        {"/small", {"GET"}, [](const Request&) { return Response::Html(200, "hello"); }, nullptr});
    router_.Add({"/empty",
                 {"GET"},
                 [](const Request&) {
                   // The body is there on purpose: a row checks that neither it nor a
                   // Content-Length reaches the wire with a 204.
                   Response response = Response::Html(204, "a body 204 must not carry");
                   return response;
                 },
                 nullptr});
    router_.Add({"/files/<path:name>",
                 {"GET"},
                 [this](const Request& request) {
                   return ServeFile(request, files_.path(), "", request.params.at("name"));
                 },
                 nullptr});
    router_.Add({"/form",
                 {"POST"},
                 [this](const Request& request) {
                   // Handlers run on Exchange's server thread while recorded() may be called from
                   // the test's thread, so both take the mutex.
                   std::lock_guard<std::mutex> lock(mutex_);
                   if (auto data = request.form.First("data")) recorded_.push_back(*data);
                   const FilePart* part = request.form.FirstFile("file");
                   // A part without stored content or without a file name is skipped, and the
                   // route still answers 200. Committing gives the upload its name in saved_,
                   // where SavedAnything looks for it.
                   if (part != nullptr && part->file != nullptr && part->filename) {
                     part->file->CommitAs(saved_.Sub(*part->filename));
                     recorded_.push_back("file " + *part->filename);
                   }
                   return Response::Html(200, "stored");
                 },
                 [this] { return saved_.path(); }});
    // Returning nullopt lets the request go on to its route; a response is sent in place of the
    // route's answer.
    router_.SetScreen([](const Request& head) -> std::optional<Response> {
      if (head.Header("X-Refuse")) return Response::Error(403);
      return std::nullopt;
    });
  }

  // Sends `request` on a fresh connection (then ends the sending side) and
  // returns every byte answered until the engine closed.
  std::string Exchange(const std::string& request, unsigned headSeconds = kHeadSeconds) {
    int pair[2];
    // A failure here gives an empty string, which SplitAnswers turns into no answers at all.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
    ConnectionContext context{router_, 10, headSeconds};
    // Closing the server's end when ServeConnection returns is what makes the receive loop below
    // see the end of the stream.
    std::thread server([&] {
      ServeConnection(pair[0], kClient, context);
      ::close(pair[0]);  // the end of the answers
    });
    // Sending has its own thread because request and answer can both exceed the socket buffers.
    // With one thread, client and server could each block on a send that the other is not reading.
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < request.size()) {
        ssize_t n = ::send(pair[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // The engine may close before reading everything, as after a 431 or 414. The failed send
        // then just ends the writer, and MSG_NOSIGNAL keeps it from raising SIGPIPE.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(pair[1], SHUT_WR);
    });
    std::string raw;
    char buffer[65536];
    for (;;) {
      pollfd entry{pair[1], POLLIN, 0};
      // The 20 seconds limit each wait for more bytes, not the whole exchange.
      if (::poll(&entry, 1, 20000) <= 0) break;  // a bound, not a synchronisation
      ssize_t got = ::recv(pair[1], buffer, sizeof buffer, 0);
      if (got <= 0) break;
      raw.append(buffer, static_cast<size_t>(got));
    }
    // The writer still uses pair[1], so it is joined before that descriptor is closed.
    writer.join();
    server.join();
    ::close(pair[1]);
    return raw;
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  bool SavedAnything() const { return !ReaddirNames(saved_.path()).empty(); }

 private:
  // Declared before the router, so the folders are destroyed after the routes that refer to them.
  TempDir files_;
  TempDir saved_;
  Router router_;
  std::mutex mutex_;
  std::vector<std::string> recorded_;
};

// Each line in `headers` must bring its own line end; the empty line that closes the head is added
// here.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: lanhost\r\n" + headers + "\r\n";
}

// Adds no length or transfer coding. The caller's headers frame the body, which lets rows send
// missing, conflicting or wrong framing.
std::string Post(const std::string& headers, const std::string& body) {
  return "POST /form HTTP/1.1\r\nHost: lanhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n" +
         headers + "\r\n" + body;
}

// Cuts the body into chunks of at most 5 bytes with hexadecimal sizes. "0123456789" becomes a
// chunk "01234", a chunk "56789" and the closing chunk of size 0; an empty body gives the closing
// chunk alone.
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

// The boundary "zz" is repeated in the Content-Type of the chunked upload row, and the two must
// agree.
const std::string kMultipart =
    "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n\r\n"
    "uploaded bytes\r\n--zz--\r\n";

// Rows are filled by position. Empty firstHas, firstLacks and bodies mean no check, but statuses
// and recorded are compared in every row: leaving recorded out asserts that the form route stored
// nothing.
struct WireCase {
  const char* name;
  std::string request;
  std::vector<int> statuses = {};            // every answer, interim ones included, in order
  // Matched as the start of a header line, so a bare name such as "Date: " is enough where the
  // value varies.
  std::vector<std::string> firstHas = {};    // lines the first final answer's head holds
  std::vector<std::string> firstLacks = {};  // texts its head must not hold
  std::vector<std::string> bodies = {};      // the final answers' bodies, when given
  std::vector<std::string> recorded = {};    // what the form route recorded or stored
  bool head = false;                         // the first request is a HEAD
};

std::vector<WireCase> WireCases() {
  // A complete request placed behind a body whose framing is in doubt. If the engine took it for a
  // new request, a second status would appear. In the conflicting-length rows one length covers
  // just the 7 bytes of "data=no" and the other covers this request too.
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
       {"hello", "file a\n", Response::Error(404).body, std::string(200 * 1024, 'b')}},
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
       "HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/small"),
       {200, 200},
       {"Content-Length: 7"},
       {},
       {"", "hello"},
       {},
       true},
      {"absolute-form target", Get("http://lanhost/files/a.txt?x=1"), {200}, {}, {}, {"file a\n"}},
      {"GET with a body read and skipped",
       "GET /small HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde" + Get("/small"),
       {200, 200}},
      {"a length of 0 is no body",
       Get("/small", "Content-Length: 0\r\n") + Get("/small"),
       {200, 200}},
      {"chunked GET body skipped",
       "GET /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("0123456789") +
           Get("/small"),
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
       "POST /form HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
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
       "POST /nothing HTTP/1.1\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\ndata=no" +
           Get("/small"),
       {404},
       {"Connection: close"}},
      {"unknown method", "BREW /small HTTP/1.1\r\n\r\n", {405}, {"Allow: GET, HEAD, OPTIONS"}},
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
             // Makes kMaxHeaderLines + 1 short lines, and Get adds Host, so the head is over the
             // limit by count, not by size.
             std::string lines;
             for (size_t i = 0; i <= kMaxHeaderLines; ++i)
               lines += "X-" + std::to_string(i) + ": y\r\n";
             return lines;
           }()),
       {431}},
      {"as many header lines as allowed",
       Get("/small",
           [] {
             // Makes kMaxHeaderLines - 1 lines, which with the Host line from Get comes to exactly
             // the limit.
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
  };
}

TEST(ConnectionTest, WireCases) {
  for (const WireCase& row : WireCases()) {
    // A new site for each row, so the recorded fields and saved files seen below come from this
    // row alone.
    Site site;
    CapturedLog log;
    const std::string raw = site.Exchange(row.request);
    // Exchange has joined the server thread by now, so every line of this connection has been
    // written.
    const std::string lines = log.Take();
    std::vector<Answer> answers = SplitAnswers(raw, row.head);
    std::vector<int> statuses;
    for (const Answer& answer : answers) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, row.statuses) << row.name << "\n" << raw.substr(0, 600);
    // Every final answer has its one log line, an interim one none.
    size_t finals = 0;
    // Statuses {100, 200} count as one final answer, so one log line is expected.
    for (int status : statuses) finals += status >= 200 ? 1 : 0;
    EXPECT_EQ(Count(lines, std::string(kClient) + " - - ["), finals) << row.name << "\n" << lines;
    // Skips interim answers, so with 100-continue the head checks look at the 200. The pointer
    // stays valid because the answers are not changed after this.
    const Answer* first = nullptr;
    for (const Answer& answer : answers) {
      if (answer.status >= 200) {
        first = &answer;
        break;
      }
    }
    for (const std::string& line : row.firstHas) {
      // A row that expects header lines but got no final answer stops the whole test here, before
      // the pointer is used.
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
      // Compared as a plain condition, so a mismatch does not print a body of 200 KB.
      EXPECT_TRUE(bodies == row.bodies) << row.name;
    }
    EXPECT_EQ(site.recorded(), row.recorded) << row.name;
    // An upload saved without being recorded would pass the comparison above, so the folder is
    // checked as well.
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
  CapturedLog log;
  // %61 decodes to "a", so the route serves a.txt and its 7 bytes, while the log line must still
  // show %61, the host and the query.
  site.Exchange(Get("http://lanhost/files/%61.txt?q=1"));
  const std::string lines = log.Take();
  EXPECT_NE(lines.find(std::string(kClient) + " - - ["), std::string::npos) << lines;
  // A download's line ends with what moved and how long it took.
  EXPECT_NE(lines.find("] \"GET http://lanhost/files/%61.txt?q=1 HTTP/1.1\" 200 7 B in "),
            std::string::npos)
      << lines;
}

// Waits, within a bound, until the service's transfers satisfy `done`.
template <typename Condition>
bool WaitForTransfers(Condition done) {
  // At least 10 seconds in total, 2000 tries 5 ms apart. The condition sees one snapshot; a caller
  // that takes another afterwards relies on the transfer standing still meanwhile.
  for (int i = 0; i < 2000; ++i) {
    if (done(ServiceTransfers().Snapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// One connection served on a thread from one end of a socketpair; the test
// holds the other end, `client`. The server thread blocks SIGPIPE as the
// listener's threads do, so a client gone is an error, not a signal.
class PairConnection {
 public:
  // If no socket pair can be made, client stays -1 and no thread starts; Join and the destructor
  // both cope with that.
  explicit PairConnection(const Router& router) : context_{router, 10, kHeadSeconds} {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    client = pair[1];
    // The thread uses context_ through `this`, so the object must stay in place until the thread
    // has been joined.
    server_ = std::thread([this, fd = pair[0]] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ServeConnection(fd, kClient, context_);
      ::close(fd);
    });
  }
  // Waits for the server's end of the connection.
  void Join() {
    // May be called again: the destructor joins too, after a test has already done so.
    if (server_.joinable()) server_.join();
  }
  ~PairConnection() {
    // Closing the client's end comes first, since it lets ServeConnection finish. Joining first
    // would wait on a server that is still waiting for this client.
    if (client >= 0) ::close(client);
    Join();
  }
  void Send(const std::string& text) const {
    // The text must go out in a single send. A failure is recorded and ends only this method, not
    // the test that called it.
    ASSERT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // A test that closes this itself must set it to -1, or the destructor would close the number a
  // second time.
  int client = -1;

 private:
  ConnectionContext context_;
  std::thread server_;
};

// A router serving the files of `folder` under /files/.
void AddFiles(Router& router, const TempDir& folder) {
  // The route keeps a reference to the folder, so the folder must outlive every request served
  // through this router.
  router.Add({"/files/<path:name>", {"GET"}, [&folder](const Request& request) {
                return ServeFile(request, folder.path(), "", request.params.at("name"));
              }, nullptr});
}

// A download and an upload are listed while they run, with their name,
// length and bytes so far; they leave once done, and their log lines end
// with what moved. Other answers' lines do not.
TEST(ConnectionTest, TransfersAreListedWhileTheyRunAndLeaveWhenDone) {
  TempDir files;
  TempDir saved;
  // Large enough that, with the client not reading, the unsent rest does not fit in the socket and
  // the download stays in progress.
  const std::string big(8 * 1024 * 1024, 'x');
  files.Write("big.bin", big);
  Router router;
  AddFiles(router, files);
  router.Add({"/form", {"POST"}, [&saved](const Request& request) {
                const FilePart* part = request.form.FirstFile("file");
                if (part != nullptr && part->file != nullptr) part->file->CommitAs(saved.Sub("up"));
                return Response::Html(200, "stored");
              }, [&saved] { return saved.path(); }});
  router.Add({"/small", {"GET"}, [](const Request&) { return Response::Html(200, "hi"); },
              nullptr});
  // The list is shared by the whole process, and the waits below count its entries, so a leftover
  // from another test would mislead them.
  ASSERT_TRUE(ServiceTransfers().Snapshot().empty());
  CapturedLog log;
  // Declared after the folders, the router and the log, so it is destroyed first and the server
  // thread ends before the things it uses.
  PairConnection connection(router);
  const int client = connection.client;
  auto sendText = [&](const std::string& text) { connection.Send(text); };
  // Reads until the head and `bodyBytes` of body are there. The connection stays open between
  // requests, so waiting for its end would hang.
  auto readAnswer = [&](size_t bodyBytes) {
    std::string raw;
    char buffer[65536];
    while (raw.find("\r\n\r\n") == std::string::npos ||
           raw.size() - raw.find("\r\n\r\n") - 4 < bodyBytes) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      raw.append(buffer, static_cast<size_t>(got));
    }
    return raw;
  };

  // The client reads 3 MiB, then stops: the rest waits in the socket.
  sendText(Get("/files/big.bin"));
  std::string raw;
  char buffer[65536];
  while (raw.size() < 3 * 1024 * 1024) {
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    raw.append(buffer, static_cast<size_t>(got));
  }
  // Bytes can reach the client before the engine's own count is seen, so the progress is polled,
  // not read once.
  ASSERT_TRUE(WaitForTransfers([](const std::vector<TransferView>& views) {
    return views.size() == 1 && views[0].done >= 1024 * 1024;
  }));
  TransferView sending = ServiceTransfers().Snapshot().at(0);
  EXPECT_EQ(sending.direction, Direction::kSend);
  EXPECT_EQ(sending.name, "/files/big.bin");
  EXPECT_EQ(sending.total, big.size());
  EXPECT_LT(sending.done, big.size());
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  // Head, the 4 bytes of the empty line, and the full file; reading past that would block.
  const size_t whole = raw.find("\r\n\r\n") + 4 + big.size();
  while (raw.size() < whole) {
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    raw.append(buffer, static_cast<size_t>(got));
  }
  // The client may hold the last byte before the server has dropped the entry, so this check
  // waits.
  EXPECT_TRUE(WaitForTransfers([](const std::vector<TransferView>& views) { return views.empty(); }));

  // An upload: half of its body, then the rest.
  const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"video.mp4\"\r\n\r\n" +
                           std::string(100000, 'v') + "\r\n--zz--\r\n";
  sendText("POST /form HTTP/1.1\r\nHost: lanhost\r\n"
           "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 50000));
  // The name comes from the part's own header inside the body, so seeing it means the engine has
  // begun to parse the upload.
  ASSERT_TRUE(WaitForTransfers([](const std::vector<TransferView>& views) {
    return views.size() == 1 && views[0].name == "video.mp4";
  }));
  TransferView receiving = ServiceTransfers().Snapshot().at(0);
  EXPECT_EQ(receiving.direction, Direction::kReceive);
  EXPECT_EQ(receiving.total, body.size());
  // Progress and total both count body bytes with the multipart framing included and the request
  // head left out.
  EXPECT_EQ(receiving.done, 50000u);
  sendText(body.substr(50000));
  // 6 is the length of "stored".
  EXPECT_EQ(readAnswer(6).substr(0, 15), "HTTP/1.1 200 OK");
  // Unlike after the download, there is no waiting: the entry must be gone by the time the client
  // can read the answer.
  EXPECT_TRUE(ServiceTransfers().Snapshot().empty()) << "gone before the answer";

  // Asks for a close, so the server ends the connection and Join returns.
  sendText(Get("/small", "Connection: close\r\n"));
  readAnswer(2);
  connection.Join();
  const std::string lines = log.Take();
  EXPECT_NE(lines.find("\"GET /files/big.bin HTTP/1.1\" 200 8.0 MiB in "), std::string::npos)
      << lines;
  // The body is 75 + 100000 + 10 = 100085 bytes, and 100085 / 1024 is 97, so the line must go on
  // with "97.".
  EXPECT_NE(lines.find("\"POST /form HTTP/1.1\" 200 " + std::to_string(body.size() / 1024) + "."),
            std::string::npos)
      << lines;
  // The line break right after the status shows that an ordinary answer gets no size or duration.
  EXPECT_NE(lines.find("\"GET /small HTTP/1.1\" 200\n"), std::string::npos) << lines;
}

// A download the client gives up on leaves the transfers too.
TEST(ConnectionTest, ATransferCutOffLeavesTheList) {
  TempDir files;
  files.Write("big.bin", std::string(8 * 1024 * 1024, 'x'));
  Router router;
  AddFiles(router, files);
  CapturedLog log;
  PairConnection connection(router);
  connection.Send(Get("/files/big.bin"));
  // The client reads nothing, so the download is still stuck partway when its end is closed below.
  ASSERT_TRUE(WaitForTransfers([](const std::vector<TransferView>& views) {
    return views.size() == 1;
  }));
  ::close(connection.client);
  connection.client = -1;
  connection.Join();
  EXPECT_TRUE(ServiceTransfers().Snapshot().empty());
  const std::string lines = log.Take();
  // The status stays 200, as logged for a whole download; only the amount tells them apart.
  EXPECT_NE(lines.find("\"GET /files/big.bin HTTP/1.1\" 200 "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("8.0 MiB in"), std::string::npos) << "what moved, not the length: " << lines;
}

// A head that is not whole within its deadline ends the connection without
// an answer; one that is whole in time is answered.
TEST(ConnectionTest, AHeadMustBeWholeWithinItsDeadline) {
  Site site;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Router router;
  // 60 seconds of idle time against 1 for the head, so a close within the 20-second poll can only
  // come from the head's deadline.
  ConnectionContext context{router, 60, 1};
  std::thread server([&] {
    ServeConnection(pair[0], kClient, context);
    ::close(pair[0]);
  });
  // Two complete lines but no empty line, so the head is not finished.
  const std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(pair[1], part.data(), part.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(part.size()));
  // The rest never comes: the engine closes well before the idle timeout.
  pollfd entry{pair[1], POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 20000), 1) << "still open after 20 s";
  char byte;
  // 0 means the stream ended with nothing sent, while an answer would give 1. MSG_DONTWAIT keeps
  // this from hanging if the poll ran out.
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 0) << "an answer came";
  ::shutdown(pair[1], SHUT_RDWR);
  // The shutdown before this ends the connection for the server too, so the join does not depend
  // on the deadline having worked.
  server.join();
  ::close(pair[1]);
}

TEST(TransferCodingTest, OnlyChunkedAloneIsRead) {
  // Status 0 means the body can be read. A list that does not end in a single chunked gives 400,
  // and another coding before a final chunked gives 501. Empty list items are skipped, so ",
  // chunked" passes, but a value with no coding at all is 400.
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
  // The query is cut off and the rest decoded: "/a%2Fb?x=%41" gives "/a/b". Broken escapes and "+"
  // stay as they are, an absolute target without a path becomes "/", and an encoded NUL gives no
  // path even when it is in the query.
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

}  // namespace
}  // namespace http
