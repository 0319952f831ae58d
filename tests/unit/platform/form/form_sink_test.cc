#include "platform/form/form_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/form/spool.h"
#include "platform/http/body_sink.h"
#include "platform/http/router.h"
#include "platform/resources/memory_budget.h"
#include "temp_dir.h"

namespace forms {
namespace {

const char kMultipart[] = "multipart/form-data; boundary=b";
const char kFileBody[] =
    "--b\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nhello\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
    "file bytes\r\n--b--\r\n";

// What the route's handler was given.
struct Seen {
  int calls = 0;
  bool parsed = false;
  std::optional<std::string> data;
  std::optional<std::string> filename;
  bool spooled = false;  // the file part has its spooled file
};

// One request through a form route as the connection takes it: the route's
// sink (if it makes one) gets the body in two pieces, then its verdict; when
// that is ok, the router answers.
struct Outcome {
  bool sink = false;
  http::BodyVerdict verdict;
  std::optional<http::Response> answer;
};

Outcome Send(const http::Router& router, const std::string& method, const std::string& contentType,
             const std::string& body, resources::MemoryBudget* budget = nullptr) {
  Outcome outcome;
  http::Request request;
  request.method = method;
  request.path = "/form";
  request.headers.Set("Content-Type", contentType);
  http::Match match = router.Find(method, request.path);
  std::unique_ptr<http::BodySink> sink =
      match.route->body(request, budget, [](const std::string&) {});
  outcome.sink = sink != nullptr;
  if (sink) {
    sink->Write(std::string_view(body).substr(0, body.size() / 2));
    if (!sink->Refused()) sink->Write(std::string_view(body).substr(body.size() / 2));
    outcome.verdict = sink->Finish();
    if (outcome.verdict.status != 0) return outcome;
  }
  outcome.answer = router.Dispatch(request, match, sink.get());
  return outcome;
}

class FormRouteTest : public ::testing::Test {
 protected:
  // A router with one form route at "/form" that records what its handler
  // is given; file parts go to `spool` (null: dropped).
  http::Router FormRouter(SpoolFolder* spool, FormLimits limits = {}) {
    http::Router router;
    router.Add(FormRoute(
        "/form", {"GET", "POST"},
        [this](const http::Request&, const Form& form) {
          ++seen_.calls;
          seen_.parsed = form.parsed;
          seen_.data = form.First("data");
          const FilePart* part = form.FirstFile("file");
          if (part != nullptr) seen_.filename = part->filename;
          seen_.spooled = part != nullptr && part->file != nullptr;
          return http::Response::Html(200, "answered");
        },
        spool, limits));
    return router;
  }

  TempDir saved_;
  SpoolFolder spool_{saved_.path(), ""};
  Seen seen_;
};

// The handler is given the form its request's body decoded to: a POST's
// through the route's sink, an empty one for a request without a body's
// sink or with a body that is not form data.
TEST_F(FormRouteTest, TheHandlerIsGivenTheDecodedForm) {
  struct Row {
    std::string label;
    std::string method;
    std::string contentType;
    std::string body;
    bool sink;
    bool parsed;
    std::optional<std::string> data;
    std::optional<std::string> filename;
  };
  const std::vector<Row> rows = {
      {"url-encoded", "POST", "application/x-www-form-urlencoded", "data=a+b&data=c", true, true,
       "a b", std::nullopt},
      {"multipart", "POST", kMultipart, kFileBody, true, true, "hello", "a.txt"},
      {"not form data", "POST", "text/plain", "data=x", true, false, std::nullopt, std::nullopt},
      {"no body", "POST", "application/x-www-form-urlencoded", "", true, true, std::nullopt,
       std::nullopt},
      {"a GET", "GET", "application/x-www-form-urlencoded", "", false, false, std::nullopt,
       std::nullopt},
      {"a HEAD", "HEAD", "", "", false, false, std::nullopt, std::nullopt},
  };
  http::Router router = FormRouter(&spool_);
  for (const Row& row : rows) {
    seen_ = Seen();
    Outcome outcome = Send(router, row.method, row.contentType, row.body);
    EXPECT_EQ(outcome.sink, row.sink) << row.label;
    ASSERT_TRUE(outcome.answer.has_value()) << row.label;
    EXPECT_EQ(std::get<std::string>(outcome.answer->body), "answered") << row.label;
    EXPECT_EQ(seen_.calls, 1) << row.label;
    EXPECT_EQ(seen_.parsed, row.parsed) << row.label;
    EXPECT_EQ(seen_.data, row.data) << row.label;
    EXPECT_EQ(seen_.filename, row.filename) << row.label;
    EXPECT_EQ(seen_.spooled, row.filename.has_value()) << row.label;
  }
}

// A body past the route's limits, or past the memory budget, is refused by
// its verdict: the handler never runs.
TEST_F(FormRouteTest, ARefusedBodyNeverReachesTheHandler) {
  FormLimits onePart;
  onePart.parts = 1;
  http::Router limited = FormRouter(&spool_, onePart);
  Outcome tooLarge = Send(limited, "POST", kMultipart, kFileBody);
  EXPECT_EQ(tooLarge.verdict.status, 413);
  EXPECT_TRUE(tooLarge.verdict.close);
  EXPECT_FALSE(tooLarge.verdict.overBudget);

  resources::MemoryBudget nothing(0);
  http::Router router = FormRouter(&spool_);
  Outcome refused = Send(router, "POST", kMultipart, kFileBody, &nothing);
  EXPECT_EQ(refused.verdict.status, 503);
  EXPECT_TRUE(refused.verdict.overBudget);
  EXPECT_EQ(nothing.used(), 0u) << "what the sink took is given back with it";

  EXPECT_FALSE(tooLarge.answer.has_value());
  EXPECT_FALSE(refused.answer.has_value());
  EXPECT_EQ(seen_.calls, 0);
}

// A route that spools shows its POSTs to the operator, and its sink names
// the upload through its door once, when the body has said the first file
// part's name; one that drops file parts shows none, and its handler sees
// the part without a file.
TEST_F(FormRouteTest, ASpoolingRouteShowsItsUploadsUnderTheirName) {
  http::Request head;
  head.method = "POST";
  head.headers.Set("Content-Type", kMultipart);
  const std::string body = kFileBody;
  const size_t nameEnd = body.find("file bytes") + 10;  // the part's head and bytes
  std::vector<std::string> names;
  auto door = [&names](const std::string& name) { names.push_back(name); };

  http::Router spooling = FormRouter(&spool_);
  const http::Route& route = *spooling.Find("POST", "/form").route;
  EXPECT_TRUE(route.showsUploads);
  std::unique_ptr<http::BodySink> shown = route.body(head, nullptr, door);
  ASSERT_NE(shown, nullptr);
  shown->Write(std::string_view(body).substr(0, body.find("filename")));
  EXPECT_TRUE(names.empty()) << "no name before the body says it";
  shown->Write(
      std::string_view(body).substr(body.find("filename"), nameEnd - body.find("filename")));
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  shown->Write(std::string_view(body).substr(nameEnd));
  EXPECT_EQ(shown->Finish().status, 0);
  EXPECT_EQ(names.size(), 1u) << "named once";

  http::Router dropping = FormRouter(nullptr);
  EXPECT_FALSE(dropping.Find("POST", "/form").route->showsUploads);
  Outcome outcome = Send(dropping, "POST", kMultipart, kFileBody);
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(seen_.filename, "a.txt");
  EXPECT_FALSE(seen_.spooled);
}

}  // namespace
}  // namespace forms
