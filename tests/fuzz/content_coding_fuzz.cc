// Fuzzes the Accept-Encoding reader and the gzip encoding of generated answers.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../unit/support/gunzip.h"
#include "fuzz_check.h"
#include "platform/http/content_coding.h"
#include "platform/http/gzip.h"
#include "platform/http/message.h"

namespace {

void CheckAcceptEncoding(const std::string& header) {
  bool accepts = http::AcceptsGzip(header);
  // Empty elements and a listed coding that is not gzip change nothing.
  FUZZ_CHECK(http::AcceptsGzip(header + ",") == accepts);
  FUZZ_CHECK(http::AcceptsGzip("br, " + header) == accepts);
  // Refusing gzip outright wins over anything else.
  FUZZ_CHECK(!http::AcceptsGzip(header + ", *;q=0") || accepts);
}

void CheckEncoding(const std::string& accept, const std::string& body) {
  http::Request request;
  request.method = "GET";
  request.headers.Set("Accept-Encoding", accept);
  http::Response response = http::Response::Html(200, body);
  http::EncodeForClient(request, response);
  FUZZ_CHECK(response.Header("Vary") == std::string("Accept-Encoding"));
  bool encoded = response.Header("Content-Encoding").has_value();
  FUZZ_CHECK(encoded == http::AcceptsGzip(accept));
  FUZZ_CHECK((encoded ? Gunzip(std::get<std::string>(response.body))
                      : std::optional<std::string>(std::get<std::string>(response.body))) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string accept = in.ConsumeRandomLengthString(256);
  CheckAcceptEncoding(accept);
  CheckEncoding(accept, in.ConsumeRemainingBytesAsString());
  return 0;
}
