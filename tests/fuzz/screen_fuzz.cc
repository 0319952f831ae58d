// Fuzzes the request-head check with arbitrary Host, Origin and
// Sec-Fetch-Site values: a Host that passes names an address or the host
// name itself, letter case never changes the verdict, and reading is never
// refused for where a request came from.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/http/screen.h"
#include "platform/text/ascii.h"

namespace {

const char kHostName[] = "lanhost";

std::string Lower(std::string text) {
  for (char& c : text) c = text::LowerAscii(c);
  return text;
}

// What IsOwnHost may accept: a bracketed address, or a name before an
// optional port that is an IPv4 address or begins with the host name.
bool LooksOwn(const std::string& host) {
  std::string trimmed(text::TrimSpaceAndTab(host));
  if (!trimmed.empty() && trimmed[0] == '[') return trimmed.find(']') != std::string::npos;
  std::string name = Lower(trimmed.substr(0, trimmed.rfind(':')));
  in_addr address;
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) return true;
  return name == "lanhost" || name == "lanhost." || name.compare(0, 8, "lanhost.") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string host = input.ConsumeRandomLengthString(300);
  std::string origin = input.ConsumeRandomLengthString(300);
  std::string site = input.ConsumeRandomLengthString(40);

  bool own = http::IsOwnHost(host, kHostName);
  FUZZ_CHECK(!own || LooksOwn(host));
  FUZZ_CHECK(own == http::IsOwnHost(Lower(host), kHostName));

  http::Request head;
  head.method = input.ConsumeBool() ? "GET" : "POST";
  head.headers.Set("Host", host);
  head.headers.Set("Origin", origin);
  head.headers.Set("Sec-Fetch-Site", site);
  http::HeadCheck verdict = http::CheckHead(head, kHostName);
  FUZZ_CHECK((verdict == http::HeadCheck::kForeignHost) == !own);
  if (head.method == "GET") FUZZ_CHECK(verdict != http::HeadCheck::kCrossSiteWrite);
  return 0;
}
