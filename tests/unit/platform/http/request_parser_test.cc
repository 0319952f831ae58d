#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace http {
namespace {

// What a parser made of a head: the refusing status (0 when the head was
// whole and taken), the version it reads and the bytes it left unused.
struct Verdict {
  int status = -1;  // -1: the head never ended
  std::string version;
  std::string rest;
};

// Feeds `head` as the connection loop does: what is buffered is offered, the
// bytes used are dropped, and more is appended; `piece` bytes at a time.
Verdict Feed(const std::string& head, size_t piece) {
  RequestParser parser;
  std::string buffered;
  Verdict verdict;
  for (size_t at = 0; at < head.size(); at += piece) {
    buffered += head.substr(at, piece);
    RequestParser::error_code ec;
    size_t used = parser.Put(buffered, ec);
    buffered.erase(0, used);
    if (ec && ec != boost::beast::http::error::need_more) {
      verdict.status = parser.RefusalStatus(ec, buffered);
      return verdict;
    }
    if (parser.is_header_done()) {
      verdict.status = 0;
      verdict.version = parser.request().version;
      verdict.rest = buffered + head.substr(at + piece < head.size() ? at + piece : head.size());
      return verdict;
    }
  }
  return verdict;
}

struct HeadRow {
  const char* name;
  std::string head;
  int status;
  std::string version = "";  // what a taken head reads as
};

// Each head is judged alike whole, in pieces of 3 bytes and byte by byte.
// (Beast waits for the empty line that ends a head before it reads a head
// that came in pieces: a head of bare LF line ends alone is never judged.)
TEST(RequestParserTest, HeadTableInAnyPieces) {
  const std::vector<HeadRow> rows = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "HTTP/1.1"},
      {"one empty line before", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "HTTP/1.1"},
      {"as many empty lines as ignored", "\r\n\r\n\r\n\r\nGET / HTTP/1.0\r\n\r\n", 0, "HTTP/1.0"},
      {"one empty line too many", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.0\r\n\r\n", 400},
      {"bare LF before", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 0, "HTTP/1.1"},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", 0, "HTTP/1.1"},
      {"HTTP/1.2 without Host", "GET / HTTP/1.2\r\n\r\n", 400},
      {"HTTP/1.2 after an empty line", "\r\nGET / HTTP/1.2\r\nHost: a\r\n\r\n", 0, "HTTP/1.1"},
      {"HTTP/1.2 and a word", "GET / HTTP/1.2x\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505},
      {"HTTP/2.0 with bare LF, a request behind",
       "GET / HTTP/2.0\nHost: a\n\nGET / HTTP/1.1\r\n\r\n", 400},
      {"bare LF, a request behind", "GET / HTTP/1.1\nHost: a\n\nGET / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, "HTTP/1.0"},
      {"Host twice", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"Host twice in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding in HTTP/1.1",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "HTTP/1.1"},
      {"folded by a space", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", 400},
      {"folded by a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\nHost: a\r\n\r\n", 400},
      {"folded onto an empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n b\r\n\r\n", 400},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n", 400},
      {"space before the first header line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400},
      {"spaces inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a  b\t c\r\n\r\n", 0, "HTTP/1.1"},
  };
  for (const HeadRow& row : rows) {
    for (size_t piece : {row.head.size(), size_t{3}, size_t{1}}) {
      Verdict verdict = Feed(row.head, piece);
      EXPECT_EQ(verdict.status, row.status) << row.name << ", pieces of " << piece;
      EXPECT_EQ(verdict.version, row.version) << row.name << ", pieces of " << piece;
    }
  }
}

// The head is used up to its end, the empty lines before it included; what
// follows it (a body) is left.
TEST(RequestParserTest, UsesTheHeadAndLeavesTheBody) {
  const std::string head = "\r\n\r\nPOST / HTTP/1.2\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
  for (size_t piece : {head.size() + 3, size_t{1}}) {
    Verdict verdict = Feed(head + "\r\n ", piece);
    EXPECT_EQ(verdict.status, 0) << piece;
    EXPECT_EQ(verdict.rest, "\r\n ") << piece;
  }
}

TEST(TargetAuthorityTest, AbsoluteFormOnly) {
  struct Row {
    const char* target;
    std::optional<std::string_view> authority;
  } rows[] = {
      {"http://lanhost:8001/a?b", "lanhost:8001"},
      {"HTTPS://Other.Example", "Other.Example"},
      {"http://other.example?x=/", "other.example"},
      {"http://a@b/", "a@b"},
      {"http:///a", ""},
      {"http://", ""},
      {"/http://other.example/", std::nullopt},
      {"/a", std::nullopt},
      {"*", std::nullopt},
      {"ftp://other.example/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(TargetAuthority(row.target), row.authority) << row.target;
}

}  // namespace
}  // namespace http
