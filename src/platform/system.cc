#include "platform/system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>

#include "platform/console/console.h"

namespace {

std::optional<std::string> ReadHostName() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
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
  for (addrinfo* entry = found; entry != nullptr && !address; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) address = text;
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace

// A name service can keep a lookup waiting for many seconds; the interrupt
// key must not wait for it.
std::optional<std::string> RealSystem::HostAddress() {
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
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const in_addr& ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(ipv4.s_addr) >> 24) == 127) continue;  // a loopback address on another interface
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &ipv4, text, sizeof text) == nullptr) continue;
    found.push_back({entry->ifa_name, text});
  }
  freeifaddrs(list);
  return found;
}

timespec RealSystem::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void RealSystem::ConsoleStop(const std::string& message, const std::string& aside) {
  console::Stop(message, stopPrompt_, aside);
}
