/*
 * Checks which Host values count as the server's own and which request heads are served. IsOwnHost
 * accepts address literals and the machine's host name, alone or followed by a domain. CheckHead
 * is given whole heads: a foreign Host is refused for reads and writes alike, while Origin and
 * Sec-Fetch-Site matter only for methods that may change something. A head without any of these
 * headers is served, so simple clients that are not browsers keep working.
 */
#include "platform/http/screen.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "http_request.h"

namespace http {
namespace {

const char kHostName[] = "lanhost";

struct HostRow {
  // A std::string, not a C string, because some rows hold a zero byte.
  std::string host;
  bool own;
};

TEST(HostCheckTest, OwnHostTable) {
  // The first label must match as a whole, so "lanhost2" and "xlanhost" fail while "lanhost.local"
  // passes. A later label may have up to 63 characters, the DNS limit, which is why 63 passes and
  // 64 fails. A port may be empty but not longer than five digits. IPv4 addresses count only as
  // four decimal parts, and IPv6 addresses only in brackets. The rows with a zero byte give their
  // length, since a check that stopped at that byte would see a valid address.
  const std::vector<HostRow> rows = {
      // address literals, with and without a port
      {"127.0.0.2", true},
      {"127.0.0.2:8001", true},
      {"192.168.1.20:8001", true},
      {"10.0.0.1:", true},
      {"[::1]", true},
      {"[fe80::1]:8001", true},
      {"[2001:db8::7]:80", true},
      // the host name, any case, a trailing dot allowed
      {"lanhost", true},
      {"lanhost:8001", true},
      {"LANHOST.", true},
      {"LanHost.:8001", true},
      // the host name followed by a domain
      {"lanhost.local", true},
      {"lanhost.local:8001", true},
      {"lanhost.lan.", true},
      {"LANHOST.fritz.box:80", true},
      {"lanhost.my-net.home", true},
      // other names
      {"rebind.example", false},
      {"rebind.example:8001", false},
      {"rebind.attacker.example:8001", false},
      {"localhost", false},
      {"lanhost2", false},
      {"lanhost2:8001", false},
      {"xlanhost", false},
      {"lan", false},
      {"host.lanhost", false},
      {"evil-lanhost.example", false},
      // malformed names, ports and lists
      {"", false},
      {".", false},
      {"lanhost..", false},
      {"lanhost..local", false},
      {"lanhost.local..", false},
      {"lanhost.", true},
      {"lanhost.-_.x", false},
      {"lanhost.loc_al", false},
      {"lanhost.loc al", false},
      {"lanhost." + std::string(64, 'a'), false},
      {"lanhost." + std::string(63, 'a'), true},
      {"lanhost:80:80", false},
      {"lanhost:8o", false},
      {"lanhost:123456", false},
      {"lanhost:-1", false},
      {"lanhost, rebind.example", false},
      {"rebind.example, lanhost", false},
      {"lanhost@rebind.example", false},
      {"lanhost/x", false},
      // address look-alikes
      {"127.0.0.2.rebind.example", false},
      {"127.0.0.2.", false},
      {"127.0.0.256", false},
      {"127.1", false},
      {"2130706434", false},
      {"0x7f.0.0.2", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[rebind.example]", false},
      {"[::1]:80:80", false},
      {std::string("127.0.0.2\0.rebind.example", 25), false},
      {std::string("[::1\0rebind]", 12), false},
  };
  for (const HostRow& row : rows) {
    EXPECT_EQ(IsOwnHost(row.host, kHostName), row.own) << "Host: " << row.host;
  }
}

TEST(HostCheckTest, AHostNameWithItsDomainStandsForItsFirstLabel) {
  // The configured name is cut at its first dot, leaving "box". "fritz.box" fails although it is
  // part of the full name, because its own first label is another one.
  const std::vector<HostRow> rows = {
      {"box", true},        {"box.fritz.box", true},    {"BOX.local:8001", true},  {"box.", true},
      {"fritz.box", false}, {"boxer.fritz.box", false}, {"rebind.example", false},
  };
  for (const HostRow& row : rows) {
    EXPECT_EQ(IsOwnHost(row.host, "box.fritz.box"), row.own) << "Host: " << row.host;
  }
  // Cutting ".lan" at its first dot leaves an empty label. Addresses are still accepted, but no
  // name can match.
  EXPECT_TRUE(IsOwnHost("127.0.0.2", ".lan"));
  EXPECT_FALSE(IsOwnHost("lan", ".lan")) << "a host name of no first label names nothing";
}

TEST(HostCheckTest, WithoutAHostNameOnlyAddressesAreOwn) {
  EXPECT_TRUE(IsOwnHost("127.0.0.2:8001", ""));
  EXPECT_TRUE(IsOwnHost("[::1]:8001", ""));
  EXPECT_FALSE(IsOwnHost("", ""));
  // With an empty host name, ".local" looks like that name followed by a domain, and it must still
  // be refused.
  EXPECT_FALSE(IsOwnHost(".local", ""));
  EXPECT_FALSE(IsOwnHost("rebind.example", ""));
}

TEST(HostCheckTest, UnsafeMethods) {
  for (const char* method : {"GET", "HEAD", "OPTIONS"})
    EXPECT_FALSE(IsUnsafeMethod(method)) << method;
  // Methods are compared with their case, so "get" is not GET. Anything not known as a read, the
  // empty method included, counts as unsafe and gets the stricter check.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "get", ""}) {
    EXPECT_TRUE(IsUnsafeMethod(method)) << method;
  }
}

struct HeadRow {
  // Printed when a row fails, to tell apart rows that differ in one header.
  std::string label;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  HeadCheck expected;
};

TEST(HostCheckTest, HeadTable) {
  const HeadCheck serve = HeadCheck::kServe;
  const HeadCheck foreign = HeadCheck::kForeignHost;
  const HeadCheck crossSite = HeadCheck::kCrossSiteWrite;
  const std::vector<HeadRow> rows = {
      // no Host at all (HTTP/1.0) and no browser headers: served
      {"bare GET", "GET", {}, serve},
      {"bare POST", "POST", {}, serve},
      {"script POST", "POST", {{"Host", "127.0.0.2:8001"}}, serve},
      // the Host decides on every method
      {"rebound GET", "GET", {{"Host", "rebind.example:8001"}}, foreign},
      {"rebound HEAD", "HEAD", {{"Host", "rebind.example:8001"}}, foreign},
      {"rebound OPTIONS", "OPTIONS", {{"Host", "rebind.example"}}, foreign},
      {"rebound POST from its own page",
       "POST",
       {{"Host", "rebind.example:8001"},
        {"Origin", "http://rebind.example:8001"},
        {"Sec-Fetch-Site", "same-origin"}},
       foreign},
      {"empty Host", "GET", {{"Host", ""}}, foreign},
      // the server's own page posting to itself
      {"form of the page by address",
       "POST",
       {{"Host", "127.0.0.2:8001"},
        {"Origin", "http://127.0.0.2:8001"},
        {"Sec-Fetch-Site", "same-origin"}},
       serve},
      {"form of the page by name",
       "POST",
       {{"Host", "lanhost:8001"}, {"Origin", "http://lanhost:8001"}},
       serve},
      {"origin in capitals",
       "POST",
       {{"Host", "LANHOST.:8001"}, {"Origin", "http://lanhost.:8001"}},
       serve},
      {"typed into the address bar",
       "POST",
       {{"Host", "lanhost"}, {"Sec-Fetch-Site", "none"}},
       serve},
      {"padded headers",
       "POST",
       {{"Host", "lanhost:8001"}, {"Origin", " http://lanhost:8001 "}},
       serve},
      // writes from elsewhere
      {"foreign origin",
       "POST",
       {{"Host", "127.0.0.2:8001"}, {"Origin", "http://attacker.example"}},
       crossSite},
      {"second loopback origin",
       "POST",
       {{"Host", "127.0.0.2:8001"}, {"Origin", "http://127.0.0.3:8000"}},
       crossSite},
      {"other port",
       "POST",
       {{"Host", "127.0.0.2:8001"}, {"Origin", "http://127.0.0.2:8002"}},
       crossSite},
      {"https origin",
       "POST",
       {{"Host", "lanhost:8001"}, {"Origin", "https://lanhost:8001"}},
       crossSite},
      {"other name of the machine",
       "POST",
       {{"Host", "127.0.0.2:8001"}, {"Origin", "http://lanhost:8001"}},
       crossSite},
      {"origin with a path",
       "POST",
       {{"Host", "lanhost:8001"}, {"Origin", "http://lanhost:8001/"}},
       crossSite},
      {"null origin", "POST", {{"Host", "127.0.0.2:8001"}, {"Origin", "null"}}, crossSite},
      {"origin without Host", "POST", {{"Origin", "http://127.0.0.2:8001"}}, crossSite},
      {"cross-site fetch",
       "POST",
       {{"Host", "127.0.0.2:8001"}, {"Sec-Fetch-Site", "cross-site"}},
       crossSite},
      {"same-site fetch",
       "POST",
       {{"Host", "lanhost.lan"}, {"Sec-Fetch-Site", "Same-Site"}},
       crossSite},
      {"matching origin, cross-site fetch",
       "POST",
       {{"Host", "127.0.0.2:8001"},
        {"Origin", "http://127.0.0.2:8001"},
        {"Sec-Fetch-Site", "cross-site"}},
       crossSite},
      {"foreign PUT",
       "PUT",
       {{"Host", "lanhost"}, {"Origin", "http://attacker.example"}},
       crossSite},
      // reading stays linkable from anywhere
      {"link from elsewhere",
       "GET",
       {{"Host", "127.0.0.2:8001"}, {"Sec-Fetch-Site", "cross-site"}},
       serve},
      {"image from elsewhere",
       "GET",
       {{"Host", "lanhost:8001"}, {"Origin", "http://attacker.example"}},
       serve},
      {"null origin reading", "HEAD", {{"Host", "lanhost:8001"}, {"Origin", "null"}}, serve},
      {"preflight",
       "OPTIONS",
       {{"Host", "lanhost:8001"}, {"Origin", "http://attacker.example"}},
       serve},
  };
  for (const HeadRow& row : rows) {
    Request head = WithHeaders(row.headers);
    // The method is set apart from the headers, so the same headers can be tried as a read and as
    // a write.
    head.method = row.method;
    EXPECT_EQ(CheckHead(head, kHostName), row.expected) << row.label;
  }
}

}  // namespace
}  // namespace http
