#include "platform/http/screen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/host.h"
#include "platform/http/request_parser.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

// The longest label a domain name may hold.
constexpr size_t kLabelLimit = 63;
// The longest port: five digits.
constexpr size_t kPortDigits = 5;

bool IsLabelByte(char c) {
  return text::IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool IsAddressText(int family, std::string_view text) {
  // A NUL byte would end the C string early: "127.0.0.2\0.example".
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr address;  // large enough for either family
  std::string copy(text);
  return inet_pton(family, copy.c_str(), &address) == 1;
}

// One or more labels of letters, digits and hyphens, joined by dots.
bool IsDomain(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > kLabelLimit) return false;
    for (char c : label) {
      if (!IsLabelByte(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The domains nobody can register on the internet: multicast DNS (RFC
// 6762), home networks (RFC 8375), the name ICANN keeps for private use,
// and names home routers and installers use that the root does not
// delegate.
constexpr std::string_view kPrivateSuffixes[] = {"local", "home.arpa", "internal",
                                                 "lan",   "home",      "localdomain"};

// `domain` without one trailing dot.
std::string_view WithoutTrailingDot(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return domain;
}

// True when `domain` (its labels already checked) is one of `own`, or the
// domain of a `hostName` set with one.
bool IsOwnDomain(std::string_view domain, std::string_view hostName,
                 const std::vector<std::string>& own) {
  size_t dot = hostName.find('.');
  if (dot != std::string_view::npos &&
      text::EqualsIgnoreCase(domain, WithoutTrailingDot(hostName.substr(dot + 1)))) {
    return true;
  }
  for (const std::string& entry : own) {
    if (text::EqualsIgnoreCase(domain, WithoutTrailingDot(entry))) return true;
  }
  return false;
}

bool IsOwnName(std::string_view name, std::string_view hostName,
               const std::vector<std::string>& ownDomains) {
  // A host name set with its domain ("myhost.fritz.box") stands for its
  // first label: the short name and its domains pass.
  std::string_view shortName = hostName.substr(0, hostName.find('.'));
  if (shortName.empty()) return false;
  name = WithoutTrailingDot(name);
  if (name.size() < shortName.size()) return false;
  if (!text::EqualsIgnoreCase(name.substr(0, shortName.size()), shortName)) return false;
  if (name.size() == shortName.size()) return true;
  if (name[shortName.size()] != '.') return false;
  std::string_view domain = name.substr(shortName.size() + 1);
  return IsDomain(domain) && (IsPrivateDomain(domain) || IsOwnDomain(domain, hostName, ownDomains));
}

std::optional<std::string_view> Trimmed(const Request& head, std::string_view name) {
  std::optional<std::string_view> value = head.Header(name);
  if (!value) return std::nullopt;
  return text::TrimSpaceAndTab(*value);
}

// The host a request is for: the authority of an absolute-form target (RFC
// 9112 §3.2.2: the Host header is then ignored), else its Host header.
std::optional<std::string_view> HostOf(const Request& head) {
  if (std::optional<std::string_view> authority = TargetAuthority(head.target)) return authority;
  return Trimmed(head, "Host");
}

}  // namespace

bool IsOwnHost(std::string_view host, std::string_view hostName,
               const std::vector<std::string>& ownDomains) {
  std::optional<HostParts> parts = ParseHost(host);
  if (!parts || parts->port.size() > kPortDigits) return false;
  if (parts->literal) return IsAddressText(AF_INET6, parts->host);
  return IsAddressText(AF_INET, parts->host) || IsOwnName(parts->host, hostName, ownDomains);
}

bool IsPrivateDomain(std::string_view domain) {
  for (std::string_view suffix : kPrivateSuffixes) {
    if (domain.size() < suffix.size()) continue;
    size_t start = domain.size() - suffix.size();
    if (!text::EqualsIgnoreCase(domain.substr(start), suffix)) continue;
    if (start == 0 || domain[start - 1] == '.') return true;
  }
  return false;
}

bool IsUnsafeMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool IsFromOtherSite(const Request& head) {
  std::optional<std::string_view> origin = Trimmed(head, "Origin");
  if (origin) {
    if (*origin == "null") return true;
    std::optional<std::string_view> host = HostOf(head);
    if (!host) return true;
    std::string own = "http://" + std::string(*host);
    if (!text::EqualsIgnoreCase(*origin, own)) return true;
  }
  std::optional<std::string_view> site = Trimmed(head, "Sec-Fetch-Site");
  return site && (text::EqualsIgnoreCase(*site, "cross-site") ||
                  text::EqualsIgnoreCase(*site, "same-site"));
}

HeadCheck CheckHead(const Request& head, std::string_view hostName,
                    const std::vector<std::string>& ownDomains) {
  std::optional<std::string_view> host = HostOf(head);
  if (host && !IsOwnHost(*host, hostName, ownDomains)) return HeadCheck::kForeignHost;
  if (IsUnsafeMethod(head.method) && IsFromOtherSite(head)) return HeadCheck::kCrossSiteWrite;
  return HeadCheck::kServe;
}

}  // namespace http
