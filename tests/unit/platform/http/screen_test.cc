/*
 * Pins down, table by table, how the HTTP screen decides whether a request is served, refused for
 * naming a foreign host, or refused as a cross-site write. The first tests give bare host strings,
 * domains and methods to IsOwnHost, IsPrivateDomain and IsUnsafeMethod; the later ones build
 * request heads and compare the verdict of CheckHead. The last tables cover where own domains come
 * from: ResolverDomains parses a resolver configuration, and OwnDomains puts its result behind the
 * domain of the machine's full name. The tests share constants but no mutable state, so their
 * order does not matter.
 */
#include "platform/http/screen.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "gtest/gtest.h"
#include "http_request.h"
#include "platform/system.h"

namespace http {
namespace {

// A single label without a domain, so a name with further labels can be own only through a domain
// rule. The look-alikes in the tables (lanhost2, xlanhost, evil-lanhost) are built around this
// spelling and have to change with it.
const char kHostName[] = "lanhost";
// What the machine's full name and its resolver name: its router's domain and
// an office domain, written as a configuration may write them.
const std::vector<std::string> kOwnDomains = {"fritz.box", "Corp.Example."};

// One Host value and the verdict expected for it; the host name and the own domains are fixed by
// the test that runs the table, so the same host may be own in one table and foreign in another.
struct HostRow {
  // A std::string and not a C string, because some rows hold a NUL byte in the middle.
  std::string host;
  bool own;
};

// Runs without any own domains: LANHOST.fritz.box:80 is foreign here, while OwnDomainTable, which
// passes fritz.box, expects the same name to be own.
TEST(HostCheckTest, OwnHostTable) {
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
      // the host name followed by a domain nobody can register, or a name
      // under one
      {"lanhost.local", true},
      {"lanhost.local:8001", true},
      {"LANHOST.LOCAL.:8001", true},
      {"lanhost.lan.", true},
      {"lanhost.home.arpa", true},
      {"lanhost.internal", true},
      {"lanhost.home", true},
      {"lanhost.localdomain", true},
      {"lanhost.my-net.home", true},
      {"lanhost.x.home.arpa:80", true},
      // the host name followed by a domain of the internet: a name a
      // rebinding page can own
      {"lanhost.anything.example", false},
      {"lanhost.anything.example:8001", false},
      {"LANHOST.ANYTHING.EXAMPLE.", false},
      {"lanhost.com", false},
      {"LANHOST.fritz.box:80", false},
      {"lanhost.arpa", false},
      {"lanhost.home.arpa.example", false},
      // suffix look-alikes
      {"lanhost.local.evil.example", false},
      {"lanhost.evil-local", false},
      {"lanhost.notlocal", false},
      {"lanhost.xlan", false},
      {"lanhost.lan-x", false},
      {"lanhost.lan.example:8001", false},
      {"lanhost.localdomain.evil", false},
      {"lanhost.internal-evil.example", false},
      {"lanhost.evilhome.arpa", false},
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
      {"lanhost." + std::string(64, 'a') + ".local", false},
      {"lanhost." + std::string(63, 'a') + ".local", true},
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
  // A failed row does not end the loop, so one run reports each wrong verdict along with its host.
  for (const HostRow& row : rows) {
    EXPECT_EQ(IsOwnHost(row.host, kHostName), row.own) << "Host: " << row.host;
  }
}

// The configured domains are written with capitals and a trailing dot, the hosts mostly without,
// so the rows hold only if both sides are compared without regard to case and to one final dot:
// lanhost.corp.example matches Corp.Example.
TEST(HostCheckTest, OwnDomainTable) {
  // An own domain must follow the host name directly: lanhost.x.fritz.box is foreign, although
  // lanhost.my-net.home is own, since private domains also cover the names under them. The match
  // is on whole labels too, so neither ritz.box nor evilfritz.box passes for fritz.box.
  const std::vector<HostRow> rows = {
      // the host name followed by one of the machine's own domains
      {"lanhost.fritz.box", true},
      {"LANHOST.FRITZ.BOX.:8001", true},
      {"lanhost.corp.example", true},
      {"lanhost.CORP.example.:80", true},
      // and still by a domain nobody can register
      {"lanhost.local", true},
      {"lanhost.home.arpa:8001", true},
      // other names in or near those domains
      {"fritz.box", false},
      {"lanhost2.fritz.box", false},
      {"lanhost.x.fritz.box", false},
      {"lanhost.box", false},
      {"lanhost.ritz.box", false},
      {"lanhost.evilfritz.box", false},
      {"lanhost.fritz.box.evil.example", false},
      {"lanhost.fritz.box..", false},
      {"lanhost.example", false},
      {"lanhost.anything.example:8001", false},
  };
  for (const HostRow& row : rows) {
    EXPECT_EQ(IsOwnHost(row.host, kHostName, kOwnDomains), row.own) << "Host: " << row.host;
  }
  // an own domain that is empty or the root adds no name
  for (const std::vector<std::string>& domains :
       {std::vector<std::string>{""}, std::vector<std::string>{"."}}) {
    // The trailing dot belongs to the bare host name, which stays own whatever the list of domains
    // holds.
    EXPECT_TRUE(IsOwnHost("lanhost.", kHostName, domains));
    // Simply joining host name, dot and the root domain would give lanhost.. and make this
    // malformed name own.
    EXPECT_FALSE(IsOwnHost("lanhost..", kHostName, domains));
    // An empty domain is a suffix of every name, so a plain suffix test would let this one
    // through.
    EXPECT_FALSE(IsOwnHost("lanhost.anything.example", kHostName, domains));
  }
}

// The domain is passed alone here, without a host name in front. Letter case is ignored and any
// depth below a private domain counts, as x.y.Home.Arpa shows.
TEST(HostCheckTest, PrivateDomains) {
  for (const char* domain : {"local", "LOCAL", "home.arpa", "internal", "lan", "home",
                             "localdomain", "my-net.home", "x.y.Home.Arpa", "box.lan"}) {
    EXPECT_TRUE(IsPrivateDomain(domain)) << domain;
  }
  // home.arpa is private but its parent arpa is not, and evilhome.arpa ends in the right
  // characters without a label boundary before them. fritz.box is refused as well: it becomes own
  // only by being passed as an own domain.
  for (const char* domain : {"", "example", "anything.example", "arpa", "evilhome.arpa",
                             "local.example", "xlocal", "lan-x", "fritz.box", "home.arpa.x"}) {
    EXPECT_FALSE(IsPrivateDomain(domain)) << domain;
  }
}

// The system may report its host name with the domain attached. box.fritz.box then makes own the
// bare label box, the full name itself, and box under a private domain.
TEST(HostCheckTest, AHostNameWithItsDomainStandsForItsFirstLabel) {
  // The first label, box, is also the last label of the domain, so fritz.box checks that matching
  // starts at the front of the name, and boxer.fritz.box that the whole label is compared.
  const std::vector<HostRow> rows = {
      {"box", true},
      {"box.fritz.box", true},
      {"BOX.FRITZ.BOX.:8001", true},
      {"BOX.local:8001", true},
      {"box.", true},
      {"fritz.box", false},
      {"boxer.fritz.box", false},
      {"rebind.example", false},
      {"box.anything.example", false},
      {"box.x.fritz.box", false},
  };
  for (const HostRow& row : rows) {
    // No own domains are passed, so box.fritz.box can be own only because the host name argument
    // itself carries that domain.
    EXPECT_EQ(IsOwnHost(row.host, "box.fritz.box"), row.own) << "Host: " << row.host;
  }
  // Address literals do not depend on the host name, so they stay own even when it has no usable
  // first label.
  EXPECT_TRUE(IsOwnHost("127.0.0.2", ".lan"));
  EXPECT_FALSE(IsOwnHost("lan", ".lan")) << "a host name of no first label names nothing";
}

// With an empty host name a careless comparison would find matches: an empty Host equals it, and
// .local is that empty name followed by a private domain. Both must be refused, while addresses
// keep working with their ports.
TEST(HostCheckTest, WithoutAHostNameOnlyAddressesAreOwn) {
  EXPECT_TRUE(IsOwnHost("127.0.0.2:8001", ""));
  EXPECT_TRUE(IsOwnHost("[::1]:8001", ""));
  EXPECT_FALSE(IsOwnHost("", ""));
  EXPECT_FALSE(IsOwnHost(".local", ""));
  EXPECT_FALSE(IsOwnHost("rebind.example", ""));
}

// The three reading methods are matched exactly, and whatever else arrives counts as a write.
// Lower-case get and an empty method are therefore unsafe, so an unknown method falls under the
// stricter cross-site checks.
TEST(HostCheckTest, UnsafeMethods) {
  for (const char* method : {"GET", "HEAD", "OPTIONS"})
    EXPECT_FALSE(IsUnsafeMethod(method)) << method;
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "get", ""}) {
    EXPECT_TRUE(IsUnsafeMethod(method)) << method;
  }
}

// One request head described by its method and headers, with the verdict expected from CheckHead.
// The label is printed on failure, since the headers would be hard to read there.
struct HeadRow {
  std::string label;
  std::string method;
  // A list of pairs, so a row can leave a header out altogether. That differs from an empty value:
  // no Host is served, an empty Host is foreign.
  std::vector<std::pair<std::string, std::string>> headers;
  HeadCheck expected;
};

// The Host is judged before the write rules: a rebound POST whose Origin matches its Host and
// whose fetch is same-origin still comes out as foreign. Once the Host is accepted, only unsafe
// methods are held to Origin and Sec-Fetch-Site.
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
    // A new head for each row keeps headers of one row from leaking into the next.
    Request head = WithHeaders(row.headers);
    head.method = row.method;
    EXPECT_EQ(CheckHead(head, kHostName, kOwnDomains), row.expected) << row.label;
  }
}

// Like HeadRow, with the request target added, for the cases where the target itself names a host.
struct TargetRow {
  std::string label;
  std::string method;
  // The target as it stands in the request line: a full URL with scheme and authority, or a path
  // beginning with a slash.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  HeadCheck expected;
};

// An absolute-form target names the host the request is for (RFC 9112
// §3.2.2): its authority is screened and Origin compared with it; the Host
// header is then ignored.
TEST(HostCheckTest, AbsoluteFormTargetsAreScreenedByTheirAuthority) {
  const HeadCheck serve = HeadCheck::kServe;
  const HeadCheck foreign = HeadCheck::kForeignHost;
  const HeadCheck crossSite = HeadCheck::kCrossSiteWrite;
  const std::vector<TargetRow> rows = {
      {"other authority, own Host",
       "GET",
       "http://other.example/files/a.txt",
       {{"Host", "lanhost"}},
       foreign},
      {"other authority with a port, own Host",
       "GET",
       "http://other.example:8001/",
       {{"Host", "127.0.0.2:8001"}},
       foreign},
      {"rebinding authority, https", "GET", "HTTPS://lanhost.attacker.example/", {}, foreign},
      {"other authority with a query", "GET", "http://other.example?x=/", {}, foreign},
      {"empty authority", "GET", "http:///files/a.txt", {{"Host", "lanhost"}}, foreign},
      {"authority with user information",
       "GET",
       "http://lanhost@other.example/",
       {{"Host", "lanhost"}},
       foreign},
      {"own authority, other Host",
       "GET",
       "http://lanhost:8001/files/a.txt",
       {{"Host", "other.example"}},
       serve},
      {"own address, no Host", "GET", "http://127.0.0.2:8001", {}, serve},
      {"own authority in capitals", "GET", "HTTP://LANHOST.local/", {}, serve},
      {"origin of the authority, other Host",
       "POST",
       "http://lanhost:8001/message",
       {{"Host", "other.example"}, {"Origin", "http://lanhost:8001"}},
       serve},
      {"origin of the Host, not of the authority",
       "POST",
       "http://127.0.0.2:8001/message",
       {{"Host", "lanhost:8001"}, {"Origin", "http://lanhost:8001"}},
       crossSite},
      {"origin-form: the Host decides",
       "GET",
       "/http://other.example/",
       {{"Host", "lanhost"}},
       serve},
  };
  for (const TargetRow& row : rows) {
    Request head = WithHeaders(row.headers);
    head.method = row.method;
    // Must be set before the check, because the target decides whether its authority or the Host
    // header is screened.
    head.target = row.target;
    EXPECT_EQ(CheckHead(head, kHostName, kOwnDomains), row.expected) << row.label;
  }
}

// A rebinding page on a domain of the internet, with a sub-name equal to the
// host name, is a foreign Host and a foreign Origin alike; the machine's own
// domains are served as its bare name is.
TEST(HostCheckTest, HeadTableOfDomains) {
  const HeadCheck serve = HeadCheck::kServe;
  const HeadCheck foreign = HeadCheck::kForeignHost;
  const HeadCheck crossSite = HeadCheck::kCrossSiteWrite;
  // Being own is not enough for an Origin: lanhost.local and lanhost.fritz.box both name this
  // machine, yet a write from one to the other is cross-site, because Origin is compared with the
  // Host of the request and not with the list of own names.
  const std::vector<HeadRow> rows = {
      {"rebinding name", "GET", {{"Host", "lanhost.anything.example:8001"}}, foreign},
      {"rebinding name, HEAD", "HEAD", {{"Host", "LANHOST.anything.example."}}, foreign},
      {"rebinding name posting from its own page",
       "POST",
       {{"Host", "lanhost.anything.example:8001"},
        {"Origin", "http://lanhost.anything.example:8001"},
        {"Sec-Fetch-Site", "same-origin"}},
       foreign},
      {"suffix look-alike posting from its own page",
       "POST",
       {{"Host", "lanhost.local.evil.example:8001"},
        {"Origin", "http://lanhost.local.evil.example:8001"}},
       foreign},
      {"own Host, rebinding origin",
       "POST",
       {{"Host", "lanhost:8001"}, {"Origin", "http://lanhost.anything.example:8001"}},
       crossSite},
      {"own domain Host, rebinding origin",
       "POST",
       {{"Host", "lanhost.local:8001"}, {"Origin", "http://lanhost.local.evil.example:8001"}},
       crossSite},
      {"own domain Host, origin by another own domain",
       "POST",
       {{"Host", "lanhost.local:8001"}, {"Origin", "http://lanhost.fritz.box:8001"}},
       crossSite},
      {"page by a domain nobody can register",
       "POST",
       {{"Host", "LanHost.Home.Arpa:8001"},
        {"Origin", "http://lanhost.home.arpa:8001"},
        {"Sec-Fetch-Site", "same-origin"}},
       serve},
      {"page by the router's domain",
       "POST",
       {{"Host", "lanhost.fritz.box:8001"}, {"Origin", "http://lanhost.fritz.box:8001"}},
       serve},
      {"page by the office domain, trailing dot",
       "POST",
       {{"Host", "lanhost.corp.example.:8001"}, {"Origin", "http://lanhost.corp.example.:8001"}},
       serve},
      {"reading by the router's domain", "GET", {{"Host", "lanhost.fritz.box"}}, serve},
  };
  for (const HeadRow& row : rows) {
    Request head = WithHeaders(row.headers);
    head.method = row.method;
    EXPECT_EQ(CheckHead(head, kHostName, kOwnDomains), row.expected) << row.label;
  }
  // The same Host that the table above serves, now checked without own domains. It has no Origin
  // and a reading method, so the Host alone settles the verdict.
  Request routerPage = WithHeaders({{"Host", "lanhost.fritz.box:8001"}});
  routerPage.method = "GET";
  EXPECT_EQ(CheckHead(routerPage, kHostName), foreign) << "a domain not passed is not own";
}

// A resolver configuration as text, with the domains to be read from it in their order, in lower
// case and without trailing dots.
struct ResolverRow {
  std::string config;
  std::vector<std::string> domains;
};

TEST(OwnDomainsTest, ResolverDomainsTable) {
  using Names = std::vector<std::string>;
  // A later keyword line replaces the earlier list even when it names nothing, so a search line
  // followed by an empty one yields no domains. domain takes its first word only, search takes
  // them all. Keywords count only in lower case at the very start of a line, while # and ; begin a
  // comment even in the middle of a word: a.example;b.example gives a.example. A lone dot, the
  // root, is dropped.
  const std::vector<ResolverRow> rows = {
      {"", {}},
      {"nameserver 192.168.178.1\n", {}},
      {"search a.example b.example\n", {"a.example", "b.example"}},
      {"domain x.example\n", {"x.example"}},
      {"domain x.example other.example\n", {"x.example"}},
      // the last of "domain" and "search" wins
      {"domain x.example\nsearch a b\n", {"a", "b"}},
      {"search a b\ndomain x.example\n", {"x.example"}},
      {"search a\nnameserver 10.0.0.1\nsearch b c\n", {"b", "c"}},
      {"search a\nsearch\n", {}},
      // comments
      {"# search commented.example\n; domain also.example\nsearch real.example\n",
       {"real.example"}},
      {"search real.example\n# search commented.example\n", {"real.example"}},
      {"search a.example # b.example\n", {"a.example"}},
      {"search a.example;b.example\n", {"a.example"}},
      // spacing, letter case, dots, line ends
      {"search\tA.Example.  b.example\t\n", {"a.example", "b.example"}},
      {"search lan\r\nnameserver ::1\r\n", {"lan"}},
      {"search last.example", {"last.example"}},
      {"search .\n", {}},
      {"search . fritz.box\n", {"fritz.box"}},
      // not keywords
      {"  search indented.example\n", {}},
      {"searching x.example\n", {}},
      {"SEARCH x.example\n", {}},
      {"options ndots:2 search\n", {}},
  };
  for (const ResolverRow& row : rows) {
    // Whole lists are compared, so a wrong order or an extra entry fails the row as well as a
    // missing one.
    EXPECT_EQ(ResolverDomains(row.config), Names(row.domains)) << row.config;
  }
}

// What a machine reports about itself and the own domains that should follow from it.
struct MachineRow {
  std::string label;
  // Empty when the system reports no full name, which is not an error: the domains then come from
  // the resolver alone.
  std::optional<std::string> fullName;
  // Empty when there is no resolver configuration to read; the full name may still supply a
  // domain.
  std::optional<std::string> resolverConfig;
  std::vector<std::string> domains;
};

TEST(OwnDomainsTest, TheFullNameThenTheResolver) {
  // The domain of a full name is what follows its first label: lanhost.Home.Example gives
  // home.example, while lanhost and lanhost. give none. A domain found in both sources is listed
  // once, at its first place, which works only because both are brought to lower case without a
  // trailing dot: lanhost.fritz.box. and FRITZ.BOX yield a single fritz.box.
  const std::vector<MachineRow> rows = {
      {"both", "lanhost.Home.Example", "search fritz.box\n", {"home.example", "fritz.box"}},
      {"both the same",
       "lanhost.fritz.box.",
       "search FRITZ.BOX other.example\n",
       {"fritz.box", "other.example"}},
      {"full name alone", "lanhost.corp.example", std::nullopt, {"corp.example"}},
      {"resolver alone", std::nullopt, "domain corp.example\n", {"corp.example"}},
      {"a full name without a domain", "lanhost", "nameserver 10.0.0.1\n", {}},
      {"a full name of a trailing dot", "lanhost.", std::nullopt, {}},
      {"nothing", std::nullopt, std::nullopt, {}},
  };
  for (const MachineRow& row : rows) {
    // The fake stands in for the real machine, so the result does not depend on the name or
    // resolver of the computer running the test; a new one per row starts without earlier values.
    FakeSystem system;
    system.fullName = row.fullName;
    system.resolverConfig = row.resolverConfig;
    EXPECT_EQ(OwnDomains(system), row.domains) << row.label;
  }
}

}  // namespace
}  // namespace http
