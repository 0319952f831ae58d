#include "platform/http/access_log.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "service_parts.h"

namespace http {
namespace {

TEST(LogTextTest, KeepsPrintableAsciiAndEscapesEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"GET /a b?c=d HTTP/1.1", "GET /a b?c=d HTTP/1.1"},
      {"line\nforged", "line\\x0aforged"},
      {"cr\rlf", "cr\\x0dlf"},
      {"\x1b[2J", "\\x1b[2J"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xe6\x8a\xa5", "\\xe6\\x8a\\xa5"},
      // A backslash typed by the client cannot pass for an escape.
      {"\\x1b", "\\x5cx1b"},
      {"~ !", "~ !"},
  };
  for (const auto& [text, shown] : rows) {
    EXPECT_EQ(LogText(text), shown) << text;
  }
}

// Each of the service's own lines, worded once: what the operator reads.
TEST(AccessLogTest, TheServiceLinesAsWritten) {
  ServiceParts parts;
  AccessLog& log = parts.log();
  Request request;
  request.method = "GET";
  request.target = "/a%20b?x=\x01";
  request.path = "/a b\n";
  request.version = "HTTP/1.1";
  request.clientAddress = "192.0.2.1";
  log.HandlerFailed(request, "boom\nforged");
  log.FailedBeforeHandler();
  log.Serving("http://192.0.2.2:8001/", "stop it with the red button");
  log.Serving("http://192.0.2.2:8002/");
  EXPECT_EQ(log.CannotListen("192.0.2.2:8001", "Address already in use"),
            "http: cannot listen on 192.0.2.2:8001: Address already in use");
  EXPECT_EQ(log.CannotStart("192.0.2.2:8001"), "http: cannot start serving on 192.0.2.2:8001");
  log.BoundReached(12, 12, "the open-file limit", "all taken");
  EXPECT_EQ(parts.Lines(),
            "http: handler for GET /a b\\x0a failed: boom\\x0aforged\n"
            "http: request failed before its handler ran\n"
            "http: serving on http://192.0.2.2:8001/ (stop it with the red button)\n"
            "http: serving on http://192.0.2.2:8002/\n"
            "http: cannot listen on 192.0.2.2:8001: Address already in use\n"
            "http: cannot start serving on 192.0.2.2:8001\n"
            "http: 12 connections open (bound 12, set by the open-file limit): all taken; new "
            "connections are refused until some close\n");
}

// A request line: the client, the local time, the request as sent (made
// printable), the status, and what moved when something did.
TEST(AccessLogTest, RequestLines) {
  ServiceParts parts;
  Request request;
  request.method = "POST";
  request.target = "/\x1b[2J";
  request.version = "HTTP/1.0";
  request.clientAddress = "192.0.2.1";
  parts.log().Answered(request, 413);
  parts.log().Answered(request, 200, "1.0 KiB in 0.1 s");
  const std::string lines = parts.Lines();
  const std::string first = lines.substr(0, lines.find('\n'));
  ASSERT_EQ(first.compare(0, 15, "192.0.2.1 - - ["), 0) << first;
  EXPECT_EQ(first.substr(first.find(']')), "] \"POST /\\x1b[2J HTTP/1.0\" 413") << first;
  EXPECT_NE(lines.find("\" 200 1.0 KiB in 0.1 s\n"), std::string::npos) << lines;
}

// A line of any length is worded the same: a target longer than what a line
// is made in at first, escapes included.
TEST(AccessLogTest, LongRequestLinesAreWhole) {
  for (size_t length : {10, 1000, 1100, 5000}) {
    ServiceParts parts;
    Request request;
    request.method = "GET";
    request.target = "/" + std::string(length, 'a') + "\n" + std::string(length, 'b');
    request.version = "HTTP/1.1";
    request.clientAddress = "192.0.2.1";
    parts.log().Answered(request, 200, "4.0 KiB in 0.0 s");
    const std::string line = parts.Lines();
    ASSERT_FALSE(line.empty()) << length;
    EXPECT_EQ(line.substr(line.find(']')), "] \"GET /" + std::string(length, 'a') + "\\x0a" +
                                               std::string(length, 'b') +
                                               " HTTP/1.1\" 200 4.0 KiB in 0.0 s\n")
        << length;
  }
}

}  // namespace
}  // namespace http
