/*
 * Runs ParseHost over a table of Host values and checks acceptance first, then the parts. A valid
 * value comes back as host and port text, with the brackets of a literal removed and remembered in
 * a flag. A value outside the grammar gives nullopt.
 */
#include "platform/http/host.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace http {
namespace {

struct HostValueRow {
  // A std::string rather than a C string, because the row with an embedded NUL passes its length,
  // 9: read only up to the NUL it would be lanhost, a valid value.
  std::string value;
  bool valid;
  std::string host = "";  // the parts of a valid value
  std::string port = "";
  bool literal = false;
};

// Rows from the grammar: uri-host [":" port] (RFC 9112 §3.2, RFC 3986).
TEST(HostValueTest, GrammarTable) {
  // An empty value is valid and gives an empty host, and "lanhost:" gives an empty port, the same
  // as no port. The port is digits kept as text without a range check: 123456789 passes.
  const std::vector<HostValueRow> rows = {
      // names, addresses and literals, with and without a port
      {"lanhost", true, "lanhost"},
      {"lanhost:8001", true, "lanhost", "8001"},
      {"lanhost:", true, "lanhost"},
      {"192.168.1.20:8001", true, "192.168.1.20", "8001"},
      {"[::1]", true, "::1", "", true},
      {"[fe80::1]:8001", true, "fe80::1", "8001", true},
      {" \tlanhost:80 \t", true, "lanhost", "80"},
      {"", true},
      {":80", true, "", "80"},
      // a registered name holds unreserved bytes, sub-delims and escapes
      {"lan-host_1.~x", true, "lan-host_1.~x"},
      {"a!$&'()*+,;=b", true, "a!$&'()*+,;=b"},
      {"lan%68ost", true, "lan%68ost"},
      {"lanhost:123456789", true, "lanhost", "123456789"},
      {"[v1.x]", true, "v1.x", "", true},
      // not a Host value
      {"user@192.168.1.20:8001", false},
      {"user:pass@lanhost", false},
      {"lanhost/", false},
      {"lanhost/files/a", false},
      {"lanhost?x", false},
      {"lanhost#x", false},
      {"lan host", false},
      {"lanhost, other", false},
      {"lanhost:80a", false},
      {"lanhost:-1", false},
      {"lanhost:8001:8001", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8001x", false},
      {"[[::1]]", false},
      {"]lanhost", false},
      {"lan%6", false},
      {"lan%zzost", false},
      {"lan\"host", false},
      {"lan<host>", false},
      {"lan\\host", false},
      {"lanhost\xc3\xa9", false},
      {std::string("lanhost\0x", 9), false},
      {"lan\x7fhost", false},
  };
  for (const HostValueRow& row : rows) {
    std::optional<HostParts> parts = ParseHost(row.value);
    // A mismatch ends the whole test here, so the rows after it are not tried.
    ASSERT_EQ(parts.has_value(), row.valid) << "[" << row.value << "]";
    if (!parts) continue;
    EXPECT_EQ(parts->host, row.host) << "[" << row.value << "]";
    EXPECT_EQ(parts->port, row.port) << "[" << row.value << "]";
    EXPECT_EQ(parts->literal, row.literal) << "[" << row.value << "]";
  }
}

}  // namespace
}  // namespace http
