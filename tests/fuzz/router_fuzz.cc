// Fuzzes route matching with the program's route table and with arbitrary
// patterns, and follows a matched download path through NormalisePath: what
// reaches the file system never climbs out of its folder.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/download/file_response.h"
#include "platform/http/router.h"

namespace {

// Answers 200 without touching the sink, which is why CheckTable can pass a null one to Dispatch.
http::Response Echo(const http::Request&, http::BodySink*) {
  return http::Response::Html(200, "ok");
}

// Built on the first call and kept for the whole process, so every input meets the same routes.
const http::Router& Table() {
  static const http::Router* router = [] {
    auto* table = new http::Router;
    table->Add({"/", {"GET", "POST"}, Echo, nullptr});
    table->Add({"/message", {"POST"}, Echo, nullptr});
    table->Add({"/uploads/<filename>", {"GET"}, Echo, nullptr});
    table->Add({"/files/<path:filename>", {"GET"}, Echo, nullptr});
    table->Add({"/static/<path:filename>", {"GET"}, Echo, nullptr});
    return table;
  }();
  return *router;
}

void CheckDownloadPath(const std::string& relative) {
  std::optional<std::string> normal = download::NormalisePath(relative);
  if (!normal) return;
  FUZZ_CHECK(normal->empty() || normal->front() != '/');
  // The first test catches a bare "..", the second a leading one as in "../x"; compare accepts
  // strings shorter than three characters, the empty one included.
  FUZZ_CHECK(*normal != ".." && normal->compare(0, 3, "../") != 0);
  FUZZ_CHECK(normal->find("/../") == std::string::npos);
}

void CheckTable(const std::string& method, const std::string& path) {
  http::Match match = Table().Find(method, path);
  if (match.kind == http::Match::kNotFound) {
    FUZZ_CHECK(match.route == nullptr);
  } else {
    // Every kind but kNotFound must carry a route, so that a refused method can still be answered
    // with the methods the path allows.
    FUZZ_CHECK(match.route != nullptr && !match.Allow().empty());
  }
  if (match.kind == http::Match::kFound || match.kind == http::Match::kMethodNotAllowed) {
    // The parameter is checked for a refused method as well, because the path has matched by then.
    // "/" and "/message" have no such parameter and skip this block.
    if (std::optional<std::string_view> found = match.params.Get("filename")) {
      const std::string value(*found);
      FUZZ_CHECK(!value.empty() && value.front() != '/');
      // The plain placeholder takes one segment, so "/uploads/a/b" must not match, while the path:
      // routes may hold slashes.
      if (match.route->pattern == "/uploads/<filename>") {
        FUZZ_CHECK(value.find('/') == std::string::npos);
      }
      CheckDownloadPath(value);
    }
  }
  http::Request request;
  request.method = method;
  request.path = path;
  // Dispatch runs for every kind of match, including kNotFound with its null route.
  http::Response response = Table().Dispatch(request, match, nullptr);
  FUZZ_CHECK(response.status == 200 || response.status == 404 || response.status == 405);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string method =
      in.PickValueInArray<std::string>({"GET", "HEAD", "POST", "OPTIONS", "PUT", "DELETE", ""});
  // About half the inputs swap the listed method for arbitrary text, which reaches unknown
  // methods.
  if (in.ConsumeBool()) method = in.ConsumeRandomLengthString(16);
  std::string pattern = in.ConsumeRandomLengthString(64);
  // Takes all the bytes that are left, so it has to stay the last read from the input.
  std::string path = in.ConsumeRemainingBytesAsString();
  CheckTable(method, path);
  http::FieldList params;
  // With an arbitrary pattern the parameters can't be predicted; what must hold is that an empty
  // path, or one without a leading slash, never matches.
  if (http::MatchPattern(pattern, path, &params)) {
    FUZZ_CHECK(!path.empty() && path.front() == '/');
  }
  return 0;
}
