// Fuzzes what a download reads from the request: the relative path, Range,
// If-Range, If-None-Match and If-Modified-Since, and the name-derived headers.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/download/conditional.h"
#include "platform/download/disposition.h"
#include "platform/download/file_response.h"
#include "platform/download/media_type.h"
#include "platform/download/range.h"
#include "platform/http/date.h"
#include "platform/http/message.h"

namespace {

// A refused path (no value) ends the check, since refusing is allowed for arbitrary input. The
// rules below bind only paths that NormalisePath accepts, and an accepted path may be empty.
void CheckNormalisedPath(const std::string& path) {
  std::optional<std::string> normal = download::NormalisePath(path);
  if (!normal) return;
  FUZZ_CHECK(normal->empty() || normal->front() != '/');
  FUZZ_CHECK(normal->find('\0') == std::string::npos);
  // Every segment is an ordinary name: nothing left that climbs or repeats.
  size_t start = 0;
  // Using <= lets the loop see an empty segment after a trailing slash: for "a/", start becomes 2,
  // equal to the size, and the empty rest breaks the check. For "a/b" the segments are "a" and
  // "b", then start is 4 and the loop ends.
  while (!normal->empty() && start <= normal->size()) {
    size_t slash = normal->find('/', start);
    if (slash == std::string::npos) slash = normal->size();
    std::string segment = normal->substr(start, slash - start);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    start = slash + 1;
  }
  // Normalising twice must change nothing; a second pass that refused the path would break this
  // too.
  FUZZ_CHECK(download::NormalisePath(*normal) == normal);
}

// Both ends are inclusive, so the last byte of a 100-byte file is 99. With size 0 no range can
// pass, so an empty file must never give kSatisfiable.
void CheckRange(const std::string& header, uint64_t size) {
  download::RangeRequest range = download::ParseRange(header, size);
  if (range.kind == download::RangeRequest::kSatisfiable) {
    FUZZ_CHECK(range.first <= range.last);
    FUZZ_CHECK(range.last < size);
  }
}

// Times are compared, not texts, so the input may spell its date differently from HttpDate.
void CheckDate(const std::string& text) {
  std::optional<time_t> t = http::ParseHttpDate(text);
  if (!t) return;
  std::string shown = http::HttpDate(*t).str();
  FUZZ_CHECK(http::ParseHttpDate(shown) == t);
}

void CheckNameHeaders(const std::string& name) {
  FUZZ_CHECK(!download::ContentTypeFor(name).empty());
  std::string disposition = download::ContentDisposition(name);
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the first test.
  for (unsigned char c : disposition) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

void CheckConditionals(FuzzedDataProvider& in) {
  http::Request request;
  request.method = "GET";
  for (const char* name : {"If-None-Match", "If-Modified-Since", "If-Range"}) {
    if (in.ConsumeBool()) request.headers.Set(name, in.ConsumeRandomLengthString(128));
  }
  struct stat st {};
  st.st_mtim.tv_sec = in.ConsumeIntegral<int32_t>();
  st.st_mtim.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
  st.st_size = in.ConsumeIntegralInRange<off_t>(0, 1LL << 40);
  std::string etag = download::MakeETag(st).str();
  // Arbitrary headers have no known right answer here, so both results are dropped and only
  // crashes or sanitizer reports count.
  download::NotModified(request, etag, st.st_mtim.tv_sec);
  download::IfRangeAllows(request, etag, st.st_mtim.tv_sec);
  // The client's own tag always counts as current.
  request.headers.Set("If-None-Match", etag);
  // An arbitrary If-Modified-Since may still be set, so this also demands that a matching tag
  // outweighs it.
  FUZZ_CHECK(download::NotModified(request, etag, st.st_mtim.tv_sec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The order of the Consume calls decides what each input byte means, so reordering them changes
  // what saved inputs test.
  FuzzedDataProvider in(data, size);
  uint64_t fileSize = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>()
                                       : in.ConsumeIntegralInRange<uint64_t>(0, 100);
  CheckRange(in.ConsumeRandomLengthString(256), fileSize);
  CheckDate(in.ConsumeRandomLengthString(64));
  std::string path = in.ConsumeRandomLengthString(256);
  CheckNormalisedPath(path);
  CheckNameHeaders(path);
  CheckConditionals(in);
  return 0;
}
