/*
 * Keeps a list of patterns with handlers and turns a method and a decoded path into an answer. Add
 * checks a pattern and appends it, Find walks the list in order with MatchPattern and records the
 * verdict, and Dispatch turns that verdict into a response or a handler call. A Match points into
 * the router's own list, so every Add must come before the first Find whose result is kept.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace http {
namespace {

constexpr std::string_view kPathPrefix = "<path:";

bool IsPlaceholder(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

bool IsPathPlaceholder(std::string_view segment) {
  return IsPlaceholder(segment) && segment.substr(0, kPathPrefix.size()) == kPathPrefix;
}

// The placeholder's name: "<name>" -> "name", "<path:name>" -> "name".
std::string_view PlaceholderName(std::string_view segment) {
  size_t start = IsPathPlaceholder(segment) ? kPathPrefix.size() : 1;
  return segment.substr(start, segment.size() - 1 - start);
}

// The text's segment that begins at `start`, up to the next "/" or the end.
std::string_view SegmentAt(std::string_view text, size_t start) {
  // Without a further "/", find gives npos and substr clamps the huge count to the end; `start`
  // may equal the size (empty segment) but not exceed it, or substr throws.
  return text.substr(start, text.find('/', start) - start);
}

bool Accepts(const Route& route, const std::string& method) {
  const auto& methods = route.methods;
  if (std::find(methods.begin(), methods.end(), method) != methods.end()) return true;
  return method == "HEAD" && std::find(methods.begin(), methods.end(), "GET") != methods.end();
}

// The route's methods, HEAD with GET, and OPTIONS; sorted, joined by ", ".
std::string AllowHeader(const Route& route) {
  std::vector<std::string> methods = route.methods;
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  // unique drops only neighbours, so the sort must come first; a route listing GET and OPTIONS
  // itself still gives "GET, HEAD, OPTIONS".
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (const std::string& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view path, FieldList* params) {
  if (pattern.empty() || pattern[0] != '/' || path.empty() || path[0] != '/') return false;
  // Cleared per attempt because Find passes the same list for each route, and a failed attempt can
  // leave values behind.
  if (params != nullptr) params->Clear();
  size_t at = 1;   // start of the pattern's next segment
  size_t pos = 1;  // start of the path's next segment
  for (;;) {
    const std::string_view segment = SegmentAt(pattern, at);
    const bool lastSegment = at + segment.size() == pattern.size();
    if (IsPathPlaceholder(segment)) {
      std::string_view rest = path.substr(pos);
      // For "/files/<path:filename>" and "/files/a/b.txt", both positions are 7 here and the rest
      // is "a/b.txt".
      if (!lastSegment || rest.empty() || rest[0] == '/') return false;
      if (params != nullptr) params->Add(PlaceholderName(segment), rest);
      return true;
    }
    const std::string_view value = SegmentAt(path, pos);
    if (IsPlaceholder(segment)) {
      if (value.empty()) return false;
      if (params != nullptr) params->Add(PlaceholderName(segment), value);
    } else if (value != segment) {
      return false;
    }
    const bool lastValue = pos + value.size() == path.size();
    // Both must end together, so a trailing slash counts: "/a" does not match "/a/".
    if (lastSegment || lastValue) return lastSegment && lastValue;
    at += segment.size() + 1;
    pos += value.size() + 1;
  }
}

void Router::Add(Route route) {
  const std::string& pattern = route.pattern;
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + pattern);
  }
  for (size_t at = 1; at < pattern.size();) {
    const std::string_view segment = SegmentAt(pattern, at);
    at += segment.size() + 1;
    // `at` is now past the segment and its slash: "/<path:p>" gives 10 against size 9 and passes,
    // "/<path:p>/" gives 10 against 10 and throws.
    if (IsPathPlaceholder(segment) && at <= pattern.size()) {
      throw std::invalid_argument("a path placeholder must end the pattern: " + pattern);
    }
  }
  routes_.push_back(std::move(route));
}

Match Router::Find(const std::string& method, const std::string& path) const {
  Match match;
  for (const Route& route : routes_) {
    if (!MatchPattern(route.pattern, path, &match.params)) continue;
    match.route = &route;
    // The first matching pattern settles the answer even when its method does not fit, so route
    // order matters. Accepts is asked first, so a route that lists OPTIONS handles it itself.
    if (Accepts(route, method)) {
      match.kind = Match::kFound;
    } else if (method == "OPTIONS") {
      match.kind = Match::kOptions;
    } else {
      match.kind = Match::kMethodNotAllowed;
    }
    return match;
  }
  return match;
}

std::string Match::Allow() const { return route == nullptr ? "" : AllowHeader(*route); }

Response Router::Dispatch(Request& request, const Match& match, BodySink* body) const {
  switch (match.kind) {
    case Match::kNotFound:
      break;
    case Match::kMethodNotAllowed: {
      Response response = Response::Error(405);
      response.SetHeader("Allow", match.Allow());
      return response;
    }
    case Match::kOptions: {
      Response response;
      response.SetHeader("Allow", match.Allow());
      return response;
    }
    case Match::kFound:
      // Calling an empty std::function would throw, so a route without a handler falls through to
      // the 404.
      if (match.route == nullptr || !match.route->handler) break;
      request.params = match.params;
      return match.route->handler(request, body);
  }
  return Response::Error(404);
}

}  // namespace http
