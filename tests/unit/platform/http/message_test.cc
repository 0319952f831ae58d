/*
 * Covers the request and response values: header lookup and replacement that ignore case, the HTML
 * response builder, and the reason phrases with the error pages built from them. Set and SetHeader
 * change a field that is already there, so a second write under another spelling replaces the
 * first value instead of adding a line.
 */
#include "platform/http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

TEST(RequestTest, HeaderNamesCompareWithoutCase) {
  Request request;
  request.headers.Set("Content-Type", "text/plain");
  request.headers.Set("content-type", "text/html");
  request.headers.Set("If-None-Match", "\"x\"");
  // Three Set calls leave two fields, since content-type overwrote the value of Content-Type.
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.Header("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(request.Header("if-none-match"), "\"x\"");
  EXPECT_FALSE(request.Header("Range").has_value());
  // A name one letter short must not match: the comparison covers the whole name, not a prefix.
  EXPECT_FALSE(request.Header("Content-Typ").has_value());
}

TEST(ResponseTest, SetHeaderReplacesWithoutCase) {
  Response response;
  response.SetHeader("Allow", "GET");
  response.SetHeader("ETag", "\"1\"");
  response.SetHeader("allow", "POST");
  ASSERT_EQ(response.headers.size(), 2u);
  // The first spelling and position stay: SetHeader with "allow" changes the value to POST, but
  // the field is still called Allow.
  EXPECT_EQ(response.headers.FieldAt(0).name, "Allow");
  EXPECT_EQ(response.Header("ALLOW"), "POST");
  EXPECT_EQ(response.Header("etag"), "\"1\"");
  EXPECT_FALSE(response.Header("Allo").has_value());
}

TEST(ResponseTest, HtmlSetsStatusBodyAndType) {
  Response response = Response::Html(201, "<p>x</p>");
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(std::get<std::string>(response.body), "<p>x</p>");
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(IsFile(response.body));
}

// Every status this server answers with has its own phrase, written here as
// RFC 9110 names it (a missing, copied or misspelt table row shows), and its
// error page is titled with both.
TEST(ResponseTest, ErrorPagesNameTheirStatus) {
  // 299 is the case of a status without a phrase of its own: it reads as Unknown, and its page is
  // still built, titled "299 Unknown".
  const std::vector<std::pair<int, std::string>> rows = {
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
      {299, "Unknown"},
  };
  for (const auto& [status, phrase] : rows) {
    EXPECT_EQ(ReasonPhrase(status), phrase) << status;
    const Response page = Response::Error(status);
    const std::string title = std::to_string(status) + " " + phrase;
    EXPECT_EQ(page.status, status) << status;
    EXPECT_EQ(std::get<std::string>(page.body),
              "<!doctype html><title>" + title + "</title><h1>" + title + "</h1>\n")
        << status;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8") << status;
  }
}

}  // namespace
}  // namespace http
