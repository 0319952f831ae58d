#include "platform/download/conditional.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/http/date.h"
#include "platform/text/ascii.h"

namespace download {
namespace {

// The opaque parts ("\"x\"") of an If-None-Match list, weak prefixes dropped;
// "*" stands for itself. Stops at the first malformed element.
std::vector<std::string> EntityTags(const std::string& list) {
  std::vector<std::string> tags;
  size_t pos = 0;
  while (pos < list.size()) {
    char c = list[pos];
    if (text::IsSpaceOrTab(c) || c == ',') {
      ++pos;
    } else if (c == '*') {
      tags.push_back("*");
      ++pos;
    } else {
      if (list.compare(pos, 2, "W/") == 0) pos += 2;
      if (pos >= list.size() || list[pos] != '"') break;
      size_t close = list.find('"', pos + 1);
      if (close == std::string::npos) break;
      tags.push_back(list.substr(pos, close - pos + 1));
      pos = close + 1;
    }
  }
  return tags;
}

std::string OpaqueTag(const std::string& etag) {
  return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

}  // namespace

std::string MakeETag(const struct stat& st) {
  auto nanoseconds = [](const timespec& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000u +
           static_cast<unsigned long long>(t.tv_nsec);
  };
  char tag[80];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx-%llx\"", nanoseconds(st.st_mtim),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_ino), nanoseconds(st.st_ctim));
  return tag;
}

bool NotModified(const http::Request& request, const std::string& etag, time_t mtime) {
  if (auto ifNoneMatch = request.Header("If-None-Match")) {
    for (const std::string& tag : EntityTags(*ifNoneMatch)) {
      if (tag == "*" || tag == OpaqueTag(etag)) return true;
    }
    return false;
  }
  auto ifModifiedSince = request.Header("If-Modified-Since");
  if (!ifModifiedSince) return false;
  std::optional<time_t> since =
      http::ParseHttpDate(std::string(text::TrimSpaceAndTab(*ifModifiedSince)));
  return since && mtime <= *since;
}

bool IfRangeAllows(const http::Request& request, const std::string& etag, time_t mtime) {
  auto ifRange = request.Header("If-Range");
  if (!ifRange) return true;
  const std::string value(text::TrimSpaceAndTab(*ifRange));
  if (value.compare(0, 2, "W/") == 0) return false;  // weak tags never allow a range
  if (!value.empty() && value[0] == '"') return value == etag;
  std::optional<time_t> date = http::ParseHttpDate(value);
  return date && *date == mtime;
}

}  // namespace download
