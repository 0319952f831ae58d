#include "platform/http/router.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace http {
namespace {

const char kPathPrefix[] = "<path:";

bool IsPlaceholder(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

bool IsPathPlaceholder(const std::string& segment) {
  return IsPlaceholder(segment) && segment.compare(0, sizeof kPathPrefix - 1, kPathPrefix) == 0;
}

// The placeholder's name: "<name>" -> "name", "<path:name>" -> "name".
std::string PlaceholderName(const std::string& segment) {
  size_t start = IsPathPlaceholder(segment) ? sizeof kPathPrefix - 1 : 1;
  return segment.substr(start, segment.size() - 1 - start);
}

// The segments after the leading "/": "/a/b" -> {"a", "b"}, "/" -> {""}.
std::vector<std::string> SplitSegments(const std::string& pattern) {
  std::vector<std::string> segments;
  size_t start = 1;
  while (true) {
    size_t slash = pattern.find('/', start);
    segments.push_back(pattern.substr(start, slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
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
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (const std::string& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace

bool MatchPattern(const std::string& pattern, const std::string& path,
                  std::map<std::string, std::string>* params) {
  if (pattern.empty() || pattern[0] != '/' || path.empty() || path[0] != '/') return false;
  std::map<std::string, std::string> found;
  std::vector<std::string> segments = SplitSegments(pattern);
  size_t pos = 1;  // start of the path's next segment
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    if (pos > path.size()) return false;  // the path has fewer segments
    if (IsPathPlaceholder(segment)) {
      std::string rest = path.substr(pos);
      if (i + 1 != segments.size() || rest.empty() || rest[0] == '/') return false;
      found[PlaceholderName(segment)] = rest;
      pos = std::string::npos;
      break;
    }
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string::npos ? path.size() : slash;
    std::string value = path.substr(pos, end - pos);
    if (IsPlaceholder(segment)) {
      if (value.empty()) return false;
      found[PlaceholderName(segment)] = value;
    } else if (value != segment) {
      return false;
    }
    pos = slash == std::string::npos ? std::string::npos : slash + 1;
  }
  if (pos != std::string::npos) return false;  // the path has more segments
  if (params != nullptr) *params = std::move(found);
  return true;
}

void Router::Add(Route route) {
  const std::string& pattern = route.pattern;
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + pattern);
  }
  std::vector<std::string> segments = SplitSegments(pattern);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (IsPathPlaceholder(segments[i])) {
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
    match.allow = AllowHeader(route);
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

Response Router::Dispatch(Request& request, const Match& match) const {
  switch (match.kind) {
    case Match::kNotFound:
      break;
    case Match::kMethodNotAllowed: {
      Response response = Response::Error(405);
      response.SetHeader("Allow", match.allow);
      return response;
    }
    case Match::kOptions: {
      Response response;
      response.SetHeader("Allow", match.allow);
      return response;
    }
    case Match::kFound:
      if (match.route == nullptr || !match.route->handler) break;
      request.params = match.params;
      if (request.body) return request.body->Answer(request);
      return match.route->handler(request);
  }
  return Response::Error(404);
}

}  // namespace http
