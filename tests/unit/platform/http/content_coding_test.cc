/*
 * Checks how response bodies are gzip-encoded: the encoder itself, the reading of Accept-Encoding,
 * and the step that applies both to a finished Response. Encoder output is fed to Gunzip and
 * compared with the input, so the checks rest on recovered content, not on exact compressed bytes.
 * ListingLike supplies HTML-like bulk text and WithAccept builds the requests. EncodeForClient
 * changes the Response it is given, so the tests build or copy a new one for each call and keep
 * the plain body aside for comparison.
 */
#include "platform/http/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gunzip.h"
#include "platform/http/gzip.h"

namespace http {
namespace {

// A text that repeats like a listing page, with a counter so it is not trivial.
std::string ListingLike(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    // The folder number wraps at 1000 while the file number keeps growing: entry 1234 becomes
    // /folder-234/file-1234.
    std::string path = "/folder-" + std::to_string(i % 1000) + "/file-" + std::to_string(i);
    text += "            <li><a href=\"/files" + path + "\">" + path + "</a></li>\n        \n";
  }
  return text;
}

TEST(GzipEncodeTest, RoundTripsBodies) {
  std::string binary;
  // The largest product, 69999 * 7919 = 554322081, still fits a 32-bit int; the cast then keeps
  // the low eight bits.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"empty", ""},
      {"one byte", "x"},
      {"text with NUL and UTF-8", std::string("a\0b \xe4\xbd\xa0\xe5\xa5\xbd", 9)},
      {"incompressible bytes", binary},
      {"listing of 20000 entries", ListingLike(20000)},
  };
  for (const auto& [name, body] : bodies) {
    std::string encoded = GzipEncode(body);
    // ASSERT, not EXPECT: a shorter result ends the test here, before the indexing below could
    // read past the end.
    ASSERT_GE(encoded.size(), 18u) << name;  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x1f) << name;
    // Without the cast, 0x8b in a signed char would be -117 and never equal 139.
    EXPECT_EQ(static_cast<unsigned char>(encoded[1]), 0x8b) << name;
    // The body is wrapped in an optional so that an empty body and a missing result stay
    // different: an optional holding "" does not equal nullopt.
    EXPECT_EQ(Gunzip(encoded), std::optional<std::string>(body)) << name;
  }
}

TEST(GzipEncodeTest, ListingShrinksAtTheFastLevel) {
  std::string page = ListingLike(20000);
  std::string fast = GzipEncode(page);
  // Requires more than eightfold shrinkage; multiplying avoids the rounding of an integer
  // division.
  EXPECT_LT(fast.size() * 8, page.size());
  EXPECT_LE(GzipEncode(page, 9).size(), fast.size());
}

struct AcceptRow {
  // nullopt stands for a request without the header, which is distinct from a header with an empty
  // value.
  std::optional<std::string> header;
  bool gzip;
};

TEST(AcceptsGzipTest, AcceptEncodingValues) {
  // A weight counts only from 0 to 1 with at most three decimals, so 0.001 accepts while 0.5000
  // rejects the entry. A named gzip entry decides before the wildcard, and among repeated gzip
  // entries one with a nonzero weight is enough.
  const std::vector<AcceptRow> rows = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"identity", false},
      {"br", false},
      {"deflate, br", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;Q=0.5", true},
      {"gzip;q=1", true},
      {"gzip;q=1.000", true},
      {"gzip;q=1.001", false},  // malformed: not listed
      {"gzip;q=2", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=abc", false},
      {"gzip;q=", false},
      {"gzip;level=9", true},  // other parameters are ignored
      {"deflate, gzip;q=0.5", true},
      {"gzip, deflate, br, zstd", true},  // what Chromium sends
      {"gzip;q=0, *", false},             // named gzip wins over *
      {"br, *;q=0.1", true},
      {"gzip;q=0, gzip", true},
      {"  gzip  ;  q=0.3 ,br", true},
      {",,gzip,,", true},
      {"gzipx", false},
      {"gzip-compat", false},
      {"identity;q=0", false},
  };
  for (const AcceptRow& row : rows) {
    EXPECT_EQ(AcceptsGzip(row.header), row.gzip) << (row.header ? *row.header : "(no header)");
  }
}

// With nullopt the header is not set at all, so callers can test its absence separately from an
// empty value.
Request WithAccept(const std::optional<std::string>& accept, const std::string& method = "GET") {
  Request request;
  request.method = method;
  if (accept) request.headers.Set("Accept-Encoding", *accept);
  return request;
}

TEST(EncodeForClientTest, GeneratedHtmlIsEncodedWhenAccepted) {
  const std::string page = "<!DOCTYPE html>" + ListingLike(100);
  // HEAD is expected to carry the same encoded body and headers as GET at this stage;
  // EncodeForClient does not drop the body.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    Response response = Response::Html(200, page);
    EncodeForClient(WithAccept("gzip", method), response);
    EXPECT_EQ(response.Header("Content-Encoding"), "gzip") << method;
    EXPECT_EQ(response.Header("Vary"), "Accept-Encoding") << method;
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(Gunzip(std::get<std::string>(response.body)), std::optional<std::string>(page))
        << method;
  }
}

TEST(EncodeForClientTest, GeneratedHtmlStaysPlainWhenNotAccepted) {
  for (const auto& accept :
       std::vector<std::optional<std::string>>{std::nullopt, "identity", "gzip;q=0", "br"}) {
    Response response = Response::Error(404);
    // Copied before the call because EncodeForClient works on the response in place.
    const std::string plain = std::get<std::string>(response.body);
    EncodeForClient(WithAccept(accept), response);
    const std::string row = accept ? *accept : "(no header)";
    EXPECT_EQ(std::get<std::string>(response.body), plain) << row;
    EXPECT_EQ(response.Header("Content-Encoding"), std::nullopt) << row;
    // Vary is expected on the plain answer too: a shared cache must know that another
    // Accept-Encoding could have produced a different body.
    EXPECT_EQ(response.Header("Vary"), "Accept-Encoding") << row;
  }
}

// The request accepts gzip throughout, so whatever keeps an answer unchanged must lie in the
// answer itself: its kind of body, its type, or an encoding already set.
TEST(EncodeForClientTest, OtherAnswersAreLeftAlone) {
  Response file = Response::Html(200, "");  // an .html file answer
  file.body = OpenFile{std::make_shared<files::Fd>(), 0, 10};
  Response kept = Response::Html(200, "");  // an .html file's bytes kept in memory
  // 11 is the full length of the kept text.
  kept.body = KeptBytes{std::make_shared<const std::string>("<p>kept</p>"), 0, 11};
  Response options;  // no type, no body
  options.SetHeader("Allow", "GET, HEAD, OPTIONS");
  Response text = Response::Html(200, "plain");
  text.SetHeader("Content-Type", "text/plain; charset=utf-8");
  Response encoded = Response::Html(200, "already");
  encoded.SetHeader("Content-Encoding", "br");
  const std::vector<std::pair<const char*, Response>> answers = {{"file answer", file},
                                                                 {"kept file bytes", kept},
                                                                 {"OPTIONS", options},
                                                                 {"text/plain", text},
                                                                 {"already encoded", encoded}};
  for (const auto& [name, original] : answers) {
    // Work on a copy, so that the original remains to compare against.
    Response response = original;
    EncodeForClient(WithAccept("gzip"), response);
    EXPECT_EQ(response.body.index(), original.body.index()) << name;
    EXPECT_EQ(BodyLength(response.body), BodyLength(original.body)) << name;
    // std::get throws when the variant holds another alternative, so bodies that are not strings
    // are compared by index and length alone.
    if (!IsFile(original.body)) {
      EXPECT_EQ(std::get<std::string>(response.body), std::get<std::string>(original.body)) << name;
    }
    // Equal headers also prove that no Vary was added and that the existing br encoding was not
    // replaced.
    EXPECT_EQ(response.headers, original.headers) << name;
  }
}

TEST(IsGeneratedHtmlTest, TypeSpellings) {
  // Case, surrounding spaces and anything after the semicolon must not affect the match.
  for (const char* type : {"text/html", "TEXT/HTML; charset=utf-8", " text/html ;x=y"}) {
    Response response = Response::Html(200, "x");
    response.SetHeader("Content-Type", type);
    EXPECT_TRUE(IsGeneratedHtml(response)) << type;
  }
  // The whole type has to match: text/htmlx begins with text/html and is still refused, as is an
  // empty value.
  for (const char* type : {"text/htmlx", "application/xhtml+xml", ""}) {
    Response response = Response::Html(200, "x");
    response.SetHeader("Content-Type", type);
    EXPECT_FALSE(IsGeneratedHtml(response)) << type;
  }
}

}  // namespace
}  // namespace http
