// Fuzzes the UTF-8 helpers and HTML escaping with arbitrary bytes (file names,
// form text and message text reach them unchecked).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/text/html.h"
#include "platform/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool valid = text::IsValidUtf8(bytes);

  // Walking the sequences agrees with the whole-text check.
  bool walkValid = true;
  for (size_t i = 0; i < bytes.size();) {
    size_t length = text::ValidSequenceLength(bytes, i);
    FUZZ_CHECK(length <= 4 && i + length <= bytes.size());
    if (length == 0) {
      walkValid = false;
      ++i;
    } else {
      i += length;
    }
  }
  FUZZ_CHECK(walkValid == valid);

  std::string replaced = text::ReplaceInvalidUtf8(bytes);
  FUZZ_CHECK(text::IsValidUtf8(replaced));
  FUZZ_CHECK(!valid || replaced == bytes);

  std::string encoded = text::PercentEncodeInvalidUtf8(bytes, "%/?#");
  FUZZ_CHECK(text::IsValidUtf8(encoded));
  FUZZ_CHECK(encoded.find_first_of("/?#") == std::string::npos);
  FUZZ_CHECK(encoded.size() >= bytes.size());

  std::string escaped = text::EscapeHtml(bytes);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  FUZZ_CHECK(valid == text::IsValidUtf8(escaped));
  return 0;
}
