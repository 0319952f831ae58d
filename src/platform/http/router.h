// The route table and the one dispatcher that settles 404, 405, OPTIONS and HEAD.
//
// Patterns are literal segments and placeholders: `<name>` matches one
// non-empty segment without "/", `<path:name>` matches the rest of the path
// ("/" included) when it is non-empty and does not begin with "/". Matching is
// done on the percent-decoded path. Thread-safe for concurrent Find and
// Dispatch calls once the table is built.
#ifndef PLATFORM_HTTP_ROUTER_H_
#define PLATFORM_HTTP_ROUTER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body_sink.h"
#include "platform/http/message.h"

namespace http {

// Answers a request of its route, given the sink the route's own `body`
// made for the request's body once its verdict was ok (body_sink.h); null
// when the route made none (a route without bodies, a request without one).
using Handler = std::function<Response(const Request& request, BodySink* body)>;

struct Route {
  std::string pattern;               // e.g. "/files/<path:filename>"
  std::vector<std::string> methods;  // e.g. {"GET"}; GET implies HEAD
  Handler handler;
  // For routes that take bodies: makes the sink of each matched request's
  // body (body_sink.h), handed to the handler once the body is in. Empty,
  // or a null sink: the body is read and dropped, and the handler is given
  // no sink.
  BodySinkFactory body;
  // Its bodies (those it makes a sink for) are uploads the operator sees
  // while they arrive: shown as transfers from before their first byte,
  // under the name the sink gives through its UploadNamed door.
  bool showsUploads = false;
};

struct Match {
  enum Kind { kFound, kNotFound, kMethodNotAllowed, kOptions } kind = kNotFound;
  const Route* route = nullptr;
  FieldList params;  // the route's placeholders, by name
  // For 405 and OPTIONS: the route's methods, "GET, HEAD, OPTIONS".
  std::string Allow() const;
};

class Router {
 public:
  void Add(Route route);
  // Finds the first route whose pattern matches `path`, then checks `method`.
  Match Find(const std::string& method, const std::string& path) const;
  // Builds the router's own answer (404, 405 with Allow, an empty 200 with
  // Allow for OPTIONS), or, for a route found, fills `request.params` from
  // the match and has the route's handler answer, given `body`: the sink
  // the route's own factory made for this request, finished with an ok
  // verdict, or null. The router's own answers never reach a handler or
  // the sink. A handler's exception goes to the caller (the connection
  // loop answers it with a plain 500).
  Response Dispatch(Request& request, const Match& match, BodySink* body) const;

 private:
  std::vector<Route> routes_;
};

// Matches one pattern against a decoded path; on success `params` holds the
// placeholders' values (and nothing else).
bool MatchPattern(std::string_view pattern, std::string_view path, FieldList* params);

}  // namespace http

#endif  // PLATFORM_HTTP_ROUTER_H_
