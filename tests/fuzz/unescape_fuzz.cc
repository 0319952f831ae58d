// Fuzzes the daemon's percent-decoding of request targets. The decoder is
// file-local to the daemon, so this target compiles the daemon's source into
// itself (the build links no second copy of it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "platform/http/daemon.cc"  // NOLINT(build/include): reaches Unescape

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library hands over a C string: the target up to its first NUL.
  std::string target(reinterpret_cast<const char*>(data), size);
  target.resize(std::strlen(target.c_str()));
  std::string buffer = target;
  http::sawEncodedNul = false;
  size_t length = http::Unescape(nullptr, nullptr, buffer.data());

  FUZZ_CHECK(length <= target.size());
  FUZZ_CHECK(buffer[length] == '\0');
  FUZZ_CHECK(std::strlen(buffer.c_str()) == length);  // no NUL byte comes out
  FUZZ_CHECK(http::sawEncodedNul == (target.find("%00") != std::string::npos));
  if (target.find('%') == std::string::npos) {
    FUZZ_CHECK(buffer.c_str() == target);
  }
  http::sawEncodedNul = false;
  return 0;
}
