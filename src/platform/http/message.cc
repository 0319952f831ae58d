/*
 * Builds HTML answers and measures or classifies the bodies answers carry. Response::Error makes
 * its page from the status and the phrase ReasonPhrase finds, then hands it to Response::Html,
 * which sets status, body and content type. BodyLength and IsFile look only at which alternative
 * the Body variant holds, so no file is touched.
 */
#include "platform/http/message.h"

#include <string>
#include <utility>

#include "platform/text/html.h"

namespace http {
namespace {

const char kHtmlType[] = "text/html; charset=utf-8";

struct ReasonEntry {
  int status;
  const char* phrase;
};

// One line per status; the phrases of RFC 9110 and RFC 6585.
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

// For a file this is the range's length, not the whole file's. Another alternative added to Body
// would still compile here and throw std::bad_variant_access at the last line, while IsFile would
// count it as a file.
uint64_t BodyLength(const Body& body) {
  if (const auto* kept = std::get_if<KeptBytes>(&body)) return kept->length;
  if (const auto* open = std::get_if<OpenFile>(&body)) return open->length;
  return std::get<std::string>(body).size();
}

bool IsFile(const Body& body) { return !std::holds_alternative<std::string>(body); }

Response Response::Html(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.SetHeader("Content-Type", kHtmlType);
  return response;
}

Response Response::Error(int status, std::string_view note) {
  std::string title = std::to_string(status) + " " + ReasonPhrase(status);
  std::string page = "<!doctype html><title>" + title + "</title><h1>" + title + "</h1>\n";
  // The note replaces the plain page. It is the only text from the caller, hence the escaping: "a
  // < b" must not open a tag.
  if (!note.empty()) {
    page = "<!doctype html><meta charset=\"utf-8\"><title>" + title + "</title><h1>" + title +
           "</h1>\n<p>" + text::EscapeHtml(note) + "</p>\n";
  }
  return Html(status, std::move(page));
}

const char* ReasonPhrase(int status) {
  // A status without an entry, such as 418, falls through to "Unknown"; the result is never null,
  // so Error can append it unchecked.
  for (const ReasonEntry& entry : kReasons) {
    if (entry.status == status) return entry.phrase;
  }
  return "Unknown";
}

}  // namespace http
