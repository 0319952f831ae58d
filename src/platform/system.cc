/*
 * Answers questions about the host: its names, IPv4 addresses, resolver settings and clock. The
 * two getaddrinfo lookups run under console::RunUnlessInterrupted and hand back their answer
 * through a shared result; an interrupt becomes a console::Interrupted exception. OwnDomains
 * merges the domain of the full name with those ResolverDomains parses from the resolver
 * configuration, and gets both texts through the System interface.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/console/console.h"
#include "platform/files/file_system.h"
#include "platform/text/ascii.h"

namespace {

std::optional<std::string> ReadHostName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  // POSIX leaves open whether a name cut to fit the buffer is terminated, so the last byte is set
  // by hand.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

std::optional<std::string> LookUpHostAddress() {
  std::optional<std::string> name = ReadHostName();
  if (!name) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name->c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> address;
  // Stops at the first IPv4 entry that converts to text; address then holds its own copy, and the
  // list can be freed.
  for (addrinfo* entry = found; entry != nullptr && !address; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) address = text;
  }
  freeaddrinfo(found);
  return address;
}

// The canonical name of the machine's own host name, as "hostname -f"
// finds it.
std::optional<std::string> LookUpFullName() {
  std::optional<std::string> name = ReadHostName();
  if (!name) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name->c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> canonical;
  // getaddrinfo puts the canonical name in the first entry of the list, so the others need no
  // look. The string belongs to the list and has to be copied before freeaddrinfo.
  if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
    canonical = found->ai_canonname;
  }
  freeaddrinfo(found);
  return canonical;
}

// The resolver's configuration file.
const char kResolverConfig[] = "/etc/resolv.conf";
// What separates the words of its lines.
const char kBlanks[] = " \t\r\f\v";

// The words of `line`, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into the caller's text and are valid only as long as that text is.
  std::vector<std::string_view> words;
  size_t start = line.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    size_t end = line.find_first_of(kBlanks, start);
    words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
  }
  return words;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = text::LowerAscii(c);
  return lower;
}

}  // namespace

// A name service can keep a lookup waiting for many seconds; the interrupt
// key must not wait for it.
std::optional<std::string> RealSystem::HostAddress() {
  // The task captures its own reference to the result, so the storage lasts as long as either side
  // needs it, even when this function has already left by the exception.
  auto address = std::make_shared<std::optional<std::string>>();
  if (!console::RunUnlessInterrupted([address] { *address = LookUpHostAddress(); }, 0)) {
    throw console::Interrupted();
  }
  return *address;
}

std::optional<std::string> RealSystem::HostName() { return ReadHostName(); }

std::vector<InterfaceAddress> RealSystem::LanAddresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const in_addr& ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    // ntohl brings the first octet into the top byte whatever the host's byte order, so the shift
    // leaves just that octet.
    if ((ntohl(ipv4.s_addr) >> 24) == 127) continue;  // a loopback address on another interface
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &ipv4, text, sizeof text) == nullptr) continue;
    found.push_back({entry->ifa_name, text});
  }
  freeifaddrs(list);
  return found;
}

std::optional<std::string> RealSystem::FullName() {
  // Shared with the task for the same reason as in HostAddress.
  auto name = std::make_shared<std::optional<std::string>>();
  if (!console::RunUnlessInterrupted([name] { *name = LookUpFullName(); }, 0)) {
    throw console::Interrupted();
  }
  return *name;
}

std::optional<std::string> RealSystem::ResolverConfig() {
  return files::ReadFile(kResolverConfig).content;
}

// Consumes the text line by line and keeps the domains of the last "domain" or "search" line,
// lowercased and without a final dot. For example, "search Example.org. lan" gives "example.org"
// and "lan".
std::vector<std::string> ResolverDomains(std::string_view config) {
  std::vector<std::string> domains;
  while (!config.empty()) {
    size_t end = config.find('\n');
    std::string_view line = config.substr(0, end);
    // A last line without a line feed empties config, which ends the loop.
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    line = line.substr(0, line.find_first_of("#;"));
    std::vector<std::string_view> words = Words(line);
    // Words drops leading blanks, so an indented line has to be recognised on line itself; it is
    // ignored. A line holding just a comment was cut to nothing above and has no words.
    if (words.empty() || line.find_first_of(kBlanks) == 0) continue;
    if (words[0] != "domain" && words[0] != "search") continue;
    // The last of the two lines wins; "domain" names one domain.
    if (words[0] == "domain" && words.size() > 2) words.resize(2);
    // Cleared even when the keyword stands alone, so a later bare "search" leaves no domains.
    domains.clear();
    for (size_t i = 1; i < words.size(); ++i) {
      std::string_view domain = words[i];
      // Words yields no empty word, so back() has a character to read. A lone "." becomes empty
      // here and is left out.
      if (domain.back() == '.') domain.remove_suffix(1);
      if (!domain.empty()) domains.push_back(Lower(domain));
    }
  }
  return domains;
}

// The full name's domain comes first, then the configured ones in their order; a repeated domain
// keeps its first place.
std::vector<std::string> OwnDomains(System& system) {
  std::vector<std::string> domains;
  auto add = [&domains](std::string_view domain) {
    // The dot goes and case is folded before the comparison, so that "LAN." and "lan" count as one
    // domain.
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    std::string lower = Lower(domain);
    if (lower.empty() || std::find(domains.begin(), domains.end(), lower) != domains.end()) return;
    domains.push_back(std::move(lower));
  };
  std::optional<std::string> fullName = system.FullName();
  if (fullName && fullName->find('.') != std::string::npos) {
    // Everything after the first dot is the domain: "host.example.org" gives "example.org". A name
    // without a dot adds nothing.
    add(std::string_view(*fullName).substr(fullName->find('.') + 1));
  }
  std::optional<std::string> config = system.ResolverConfig();
  if (config) {
    for (const std::string& domain : ResolverDomains(*config)) add(domain);
  }
  return domains;
}

timespec RealSystem::Now() {
  // This is wall-clock time, which can jump when the system clock is set, so differences between
  // two readings are not reliable durations. If the call fails, the result stays zero.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void RealSystem::ConsoleStop(const std::string& message, const std::string& aside) {
  console::Stop(message, stopPrompt_, aside);
}
