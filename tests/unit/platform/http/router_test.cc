/*
 * Pins down routing in two layers: MatchPattern compares one pattern with one path and extracts
 * parameters, while a Router tries its routes in the order they were added. A request takes two
 * calls: Find turns method and path into a Match with a kind and an Allow list, then Dispatch uses
 * that Match to run the chosen handler or to answer 404, 405 or OPTIONS itself. The sample
 * handlers write what they were given into the body, so the text shows which route ran.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

using Params = FieldList;

struct PatternRow {
  std::string pattern;
  std::string path;
  bool matches;
  Params params;
};

TEST(MatchPatternTest, PatternsAgainstPaths) {
  // A plain placeholder takes one non-empty segment, so /items/a/b and /items/ fail. A path
  // placeholder takes the remainder with its slashes, but it may not be empty or start with a
  // slash: /tree//etc/passwd fails. Dots are not resolved: /tree/../x matches with rest set to
  // ../x, so a handler must expect such values.
  const std::vector<PatternRow> rows = {
      {"/", "/", true, {}},
      {"/", "/x", false, {}},
      {"/", "", false, {}},
      {"/", "//", false, {}},
      {"/notes", "/notes", true, {}},
      {"/notes", "/notes/", false, {}},
      {"/notes", "/notesx", false, {}},
      {"/notes", "/", false, {}},
      {"/notes", "notes", false, {}},
      {"/notes", "//notes", false, {}},
      {"/items/<name>", "/items/a.txt", true, {{"name", "a.txt"}}},
      {"/items/<name>", "/items/..notes.txt", true, {{"name", "..notes.txt"}}},
      {"/items/<name>", "/items/a+b c", true, {{"name", "a+b c"}}},
      {"/items/<name>", "/items/\xe6\x8a\xa5.pdf", true, {{"name", "\xe6\x8a\xa5.pdf"}}},
      {"/items/<name>", "/items/", false, {}},
      {"/items/<name>", "/items", false, {}},
      {"/items/<name>", "/items/a/b", false, {}},
      {"/items/<name>", "/items/a/", false, {}},
      {"/tree/<path:rest>", "/tree/a/b/c.txt", true, {{"rest", "a/b/c.txt"}}},
      {"/tree/<path:rest>", "/tree/a", true, {{"rest", "a"}}},
      {"/tree/<path:rest>", "/tree/a/", true, {{"rest", "a/"}}},
      {"/tree/<path:rest>", "/tree/../x", true, {{"rest", "../x"}}},
      {"/tree/<path:rest>", "/tree/", false, {}},
      {"/tree/<path:rest>", "/tree", false, {}},
      {"/tree/<path:rest>", "/tree//etc/passwd", false, {}},
      {"/tree/<path:rest>", "/treex/a", false, {}},
      {"/a/<x>/<y>", "/a/1/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/a/<x>/<y>", "/a/1/2/3", false, {}},
      {"/a/<x>/c", "/a/1/c", true, {{"x", "1"}}},
      {"/a/<x>/c", "/a/1/d", false, {}},
      {"/a/<x>/c", "/a//c", false, {}},
  };
  for (const PatternRow& row : rows) {
    // Starts with a leftover entry so that a match has to replace the contents, not append to
    // them: "/" against "/" must end with no parameters.
    Params params = {{"stale", "value"}};
    bool matched = MatchPattern(row.pattern, row.path, &params);
    EXPECT_EQ(matched, row.matches) << row.pattern << " vs " << row.path;
    if (matched) {
      EXPECT_EQ(params, row.params) << row.pattern << " vs " << row.path;
    }
  }
}

// Builds a handler that reports its call as text: for GET /items/7 the item handler answers "item
// GET id=7". The lambda keeps its own copy of name, since it runs after the string passed in may
// be gone.
Handler Named(const std::string& name) {
  return [name](const Request& request, BodySink*) {
    std::string text = name + " " + request.method;
    for (const auto& [key, value] : request.params)
      text += " " + std::string(key) + "=" + std::string(value);
    return Response::Html(200, text);
  };
}

// The order of the Add calls matters. /items/new has to come before the placeholder route, which
// would otherwise take "new" as an id, and the PUT route comes second on its pattern to show that
// it stays out of reach.
Router SampleRouter() {
  Router router;
  router.Add({"/", {"GET", "POST"}, Named("root"), {}});
  router.Add({"/notes", {"POST"}, Named("notes"), {}});
  router.Add({"/items/new", {"GET"}, Named("new"), {}});
  router.Add({"/items/<id>", {"GET", "DELETE"}, Named("item"), {}});
  router.Add({"/tree/<path:rest>", {"GET"}, Named("tree"), {}});
  router.Add({"/tree/<path:rest>", {"PUT"}, Named("shadowed"), {}});
  router.Add({"/both", {"GET", "HEAD"}, Named("both"), {}});
  return router;
}

struct FindRow {
  std::string method;
  std::string path;
  Match::Kind kind;
  std::string allow;
};

TEST(RouterTest, FindSettlesMethodAndAllow) {
  const std::string kRootAllow = "GET, HEAD, OPTIONS, POST";
  // Allow is the route's methods in alphabetical order, with OPTIONS added, and HEAD too where GET
  // is present: GET and DELETE become "DELETE, GET, HEAD, OPTIONS", while a POST route gets no
  // HEAD. A route that names HEAD itself lists it once. Method names are case-sensitive, so "get"
  // is refused.
  const std::vector<FindRow> rows = {
      {"GET", "/", Match::kFound, kRootAllow},
      {"HEAD", "/", Match::kFound, kRootAllow},
      {"POST", "/", Match::kFound, kRootAllow},
      {"PUT", "/", Match::kMethodNotAllowed, kRootAllow},
      {"get", "/", Match::kMethodNotAllowed, kRootAllow},
      {"OPTIONS", "/", Match::kOptions, kRootAllow},
      {"POST", "/notes", Match::kFound, "OPTIONS, POST"},
      {"GET", "/notes", Match::kMethodNotAllowed, "OPTIONS, POST"},
      {"HEAD", "/notes", Match::kMethodNotAllowed, "OPTIONS, POST"},
      {"OPTIONS", "/notes", Match::kOptions, "OPTIONS, POST"},
      {"DELETE", "/items/7", Match::kFound, "DELETE, GET, HEAD, OPTIONS"},
      {"POST", "/items/7", Match::kMethodNotAllowed, "DELETE, GET, HEAD, OPTIONS"},
      {"GET", "/tree/a/b", Match::kFound, "GET, HEAD, OPTIONS"},
      // The first matching pattern decides; a later route with the same pattern is never asked.
      {"PUT", "/tree/a/b", Match::kMethodNotAllowed, "GET, HEAD, OPTIONS"},
      {"HEAD", "/both", Match::kFound, "GET, HEAD, OPTIONS"},
      {"GET", "/nowhere", Match::kNotFound, ""},
      {"OPTIONS", "/nowhere", Match::kNotFound, ""},
      {"OPTIONS", "*", Match::kNotFound, ""},
      {"GET", "/tree/", Match::kNotFound, ""},
      {"GET", "/items/", Match::kNotFound, ""},
  };
  Router router = SampleRouter();
  for (const FindRow& row : rows) {
    Match match = router.Find(row.method, row.path);
    EXPECT_EQ(match.kind, row.kind) << row.method << " " << row.path;
    EXPECT_EQ(match.Allow(), row.allow) << row.method << " " << row.path;
  }
}

struct DispatchRow {
  std::string method;
  std::string path;
  std::string body;  // the handler's text
};

TEST(RouterTest, DispatchRunsFirstMatchingHandlerWithParams) {
  // HEAD on "/" runs the GET handler, yet that handler still sees HEAD as the method, so the text
  // reads "root HEAD".
  const std::vector<DispatchRow> rows = {
      {"GET", "/", "root GET"},
      {"POST", "/", "root POST"},
      {"HEAD", "/", "root HEAD"},
      {"GET", "/items/new", "new GET"},
      {"GET", "/items/7", "item GET id=7"},
      {"GET", "/tree/a/b.txt", "tree GET rest=a/b.txt"},
  };
  Router router = SampleRouter();
  for (const DispatchRow& row : rows) {
    Request request;
    request.method = row.method;
    request.path = row.path;
    // The request is built without params; the handler sees those of the matched pattern, such as
    // id=7.
    Response response = router.Dispatch(request, router.Find(row.method, row.path), nullptr);
    EXPECT_EQ(response.status, 200) << row.method << " " << row.path;
    EXPECT_EQ(std::get<std::string>(response.body), row.body) << row.method << " " << row.path;
  }
}

// Method and path go both into the request and to Find, and must agree: Find picks the route, but
// the handler reads the method from the request.
Response DispatchOnce(const Router& router, const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  return router.Dispatch(request, router.Find(method, path), nullptr);
}

TEST(RouterTest, NotFoundIsAFixedPage) {
  Response response = DispatchOnce(SampleRouter(), "GET", "/<script>alert(1)</script>");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(std::get<std::string>(response.body).find("404 Not Found"), std::string::npos);
  // The path must not be echoed: "script" occurs in the requested path, so finding it in the page
  // would mean that markup from the request had been copied into the HTML.
  EXPECT_EQ(std::get<std::string>(response.body).find("script"), std::string::npos);
  EXPECT_FALSE(response.Header("Allow").has_value());
}

TEST(RouterTest, MethodNotAllowedNamesTheRoutesMethods) {
  Response response = DispatchOnce(SampleRouter(), "GET", "/notes");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.Header("Allow"), "OPTIONS, POST");
  EXPECT_NE(std::get<std::string>(response.body).find("405 Method Not Allowed"), std::string::npos);
}

TEST(RouterTest, OptionsIsAnEmptyOkWithAllow) {
  Response response = DispatchOnce(SampleRouter(), "OPTIONS", "/items/3");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Allow"), "DELETE, GET, HEAD, OPTIONS");
  EXPECT_EQ(std::get<std::string>(response.body), "");
  EXPECT_FALSE(IsFile(response.body));
}

// A route that lists OPTIONS itself is found like one for another method, and the router's own
// empty answer gives way to the handler.
TEST(RouterTest, AnExplicitOptionsRouteReachesItsHandler) {
  Router router;
  router.Add({"/x", {"OPTIONS"}, Named("x"), {}});
  Response response = DispatchOnce(router, "OPTIONS", "/x");
  EXPECT_EQ(std::get<std::string>(response.body), "x OPTIONS");
}

// A handler's exception reaches the caller: the connection loop answers it
// (see ConnectionTest.AFailingHandlerIsAPlain500AndOneLine).
TEST(RouterTest, AHandlersExceptionReachesTheCaller) {
  Router router;
  router.Add({"/boom",
              {"GET"},
              [](const Request&, BodySink*) -> Response {
                // The lambda spells out its Response return type because a body that only throws
                // would deduce void, which does not fit a handler.
                throw std::runtime_error("secret detail /etc/shadow");
              },
              {}});
  EXPECT_THROW(DispatchOnce(router, "GET", "/boom"), std::runtime_error);
}

// A sink that takes nothing; only its address matters.
class NullSink : public BodySink {
 public:
  void Write(std::string_view) override {}
  BodyVerdict Finish() override { return {}; }
};

// A request's body sink is handed to the route's handler beside the
// request, with the route's params; the router's own answers (404, 405,
// OPTIONS) come first and never reach the handler.
TEST(RouterTest, TheHandlerIsGivenTheSinkAfterTheRoutersRules) {
  struct Row {
    std::string method;
    std::string path;
    bool sink;
    int status;
    std::string body;  // the handler's text; empty: the router's own page
  };
  const std::vector<Row> rows = {
      {"POST", "/", true, 200, "root POST with the sink"},
      {"POST", "/", false, 200, "root POST"},
      {"DELETE", "/items/7", true, 200, "item DELETE id=7 with the sink"},
      {"GET", "/items/7", false, 200, "item GET id=7"},
      {"GET", "/notes", true, 405, ""},
      {"OPTIONS", "/notes", true, 200, ""},
      {"POST", "/nowhere", true, 404, ""},
  };
  NullSink sink;
  int calls = 0;
  auto named = [&sink, &calls](const std::string& name) -> Handler {
    // Comparing addresses tells the test's own sink from null and from a foreign one; the "another
    // sink" text matches no row and so fails the test. sink and calls are captured by reference
    // and must outlive the calls made through the router.
    return [&sink, &calls, name](const Request& request, BodySink* body) {
      ++calls;
      std::string text = name + " " + request.method;
      for (const auto& [key, value] : request.params)
        text += " " + std::string(key) + "=" + std::string(value);
      if (body == &sink) text += " with the sink";
      if (body != nullptr && body != &sink) text += " with another sink";
      return Response::Html(200, text);
    };
  };
  Router router;
  router.Add({"/", {"GET", "POST"}, named("root"), {}});
  router.Add({"/notes", {"POST"}, named("notes"), {}});
  router.Add({"/items/<id>", {"GET", "DELETE"}, named("item"), {}});
  for (const Row& row : rows) {
    const std::string label = row.method + " " + row.path + (row.sink ? " with a sink" : "");
    // Reset for each row, so that the check below counts this dispatch alone: one call when a
    // handler's text is expected, none when the router answers itself.
    calls = 0;
    Request request;
    request.method = row.method;
    request.path = row.path;
    Response response =
        router.Dispatch(request, router.Find(row.method, row.path), row.sink ? &sink : nullptr);
    EXPECT_EQ(response.status, row.status) << label;
    EXPECT_EQ(calls, row.body.empty() ? 0 : 1) << label;
    if (!row.body.empty()) {
      EXPECT_EQ(std::get<std::string>(response.body), row.body) << label;
    }
  }
}

// A pattern has to begin with a slash, and a path placeholder has to be its last part: it takes
// the whole remainder, which would leave nothing for a following /x to match.
TEST(RouterTest, AddRefusesMalformedPatterns) {
  Router router;
  EXPECT_THROW(router.Add({"notes", {"GET"}, Named("x"), {}}), std::invalid_argument);
  EXPECT_THROW(router.Add({"", {"GET"}, Named("x"), {}}), std::invalid_argument);
  EXPECT_THROW(router.Add({"/<path:p>/x", {"GET"}, Named("x"), {}}), std::invalid_argument);
  EXPECT_NO_THROW(router.Add({"/a/<path:p>", {"GET"}, Named("x"), {}}));
}

}  // namespace
}  // namespace http
