/*
 * Makes a file's entity tag from its stat data and compares a request's conditional headers with
 * it. ServeFile makes the tag once and asks NotModified first; only when that is false does
 * ApplyRange consult IfRangeAllows before narrowing the body. A date that does not parse counts as
 * no match in either check.
 */
#include "platform/download/conditional.h"

#include <optional>
#include <string>

#include "platform/http/date.h"
#include "platform/text/ascii.h"

namespace download {
namespace {

// Whether an If-None-Match list names `opaque` (a tag without its weak
// prefix) or is "*": each element's opaque part ("\"x\"") is compared, weak
// prefixes dropped. Stops at the first malformed element.
bool ListsTag(std::string_view list, std::string_view opaque) {
  size_t pos = 0;
  while (pos < list.size()) {
    char c = list[pos];
    if (text::IsSpaceOrTab(c) || c == ',') {
      ++pos;
    } else if (c == '*') {
      return true;
    } else {
      // compare stops at the list's end, so a trailing "W" is no prefix and fails the quote test.
      if (list.compare(pos, 2, "W/") == 0) pos += 2;
      if (pos >= list.size() || list[pos] != '"') return false;
      // Searching for the closing quote keeps commas inside a tag: W/"a,b", "c" yields "a,b", then
      // "c".
      size_t close = list.find('"', pos + 1);
      if (close == std::string_view::npos) return false;
      if (list.substr(pos, close - pos + 1) == opaque) return true;
      pos = close + 1;
    }
  }
  return false;
}

std::string_view OpaqueTag(std::string_view etag) {
  return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

}  // namespace

text::ShortText<80> MakeETag(const struct stat& st) {
  auto nanoseconds = [](const timespec& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000u +
           static_cast<unsigned long long>(t.tv_nsec);
  };
  // At most 69 characters: four 64-bit numbers of up to 16 hex digits, three dashes and two
  // quotes.
  text::ShortText<80> tag("\"");
  tag.AppendNumber(nanoseconds(st.st_mtim), 16).Append("-");
  tag.AppendNumber(static_cast<unsigned long long>(st.st_size), 16).Append("-");
  tag.AppendNumber(static_cast<unsigned long long>(st.st_ino), 16).Append("-");
  tag.AppendNumber(nanoseconds(st.st_ctim), 16).Append("\"");
  return tag;
}

bool NotModified(const http::Request& request, std::string_view etag, time_t mtime) {
  // When present, this header decides alone: If-Modified-Since is not consulted even if no tag
  // matches.
  if (auto ifNoneMatch = request.Header("If-None-Match"))
    return ListsTag(*ifNoneMatch, OpaqueTag(etag));
  auto ifModifiedSince = request.Header("If-Modified-Since");
  if (!ifModifiedSince) return false;
  std::optional<time_t> since = http::ParseHttpDate(text::TrimSpaceAndTab(*ifModifiedSince));
  return since && mtime <= *since;
}

bool IfRangeAllows(const http::Request& request, std::string_view etag, time_t mtime) {
  auto ifRange = request.Header("If-Range");
  if (!ifRange) return true;
  const std::string_view value = text::TrimSpaceAndTab(*ifRange);
  if (value.compare(0, 2, "W/") == 0) return false;  // weak tags never allow a range
  if (!value.empty() && value[0] == '"') return value == etag;
  std::optional<time_t> date = http::ParseHttpDate(value);
  // Equality, unlike NotModified's <=: with mtime 100, a date of 101 gives a 304 there but no
  // range here.
  return date && *date == mtime;
}

}  // namespace download
