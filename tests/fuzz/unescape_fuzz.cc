// Fuzzes the percent-decoding of request targets into the path routes match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> path = http::TargetPath(target);

  FUZZ_CHECK(path.has_value() == (target.find("%00") == std::string_view::npos));
  if (!path) return 0;
  FUZZ_CHECK(path->size() <= target.size());
  // No NUL comes out that was not sent as a raw byte.
  FUZZ_CHECK(path->find('\0') == std::string::npos || target.find('\0') != std::string_view::npos);
  std::string_view sent = target.substr(0, target.find('?'));
  if (sent.find('%') == std::string_view::npos && sent.find("://") == std::string_view::npos) {
    FUZZ_CHECK(*path == sent);
  }
  return 0;
}
