/*
 * Builds the whole hint as one string and leaves printing to the caller. What the host name
 * resolved to picks the wording of the diagnosis and of the repair, and the LAN list decides how
 * far the text goes: without an entry it ends at the advice to connect, otherwise it goes on to an
 * aligned list and the lines to copy.
 */
#include "server/address_hint.h"

#include <algorithm>

namespace {

const char kYellow[] = "\x1b[33m";
const char kReset[] = "\x1b[0m";

// A line for the operator to copy, indented.
std::string CopyLine(const std::string& text, bool colour) {
  return colour ? "    " + std::string(kYellow) + text + kReset + "\n" : "    " + text + "\n";
}

}  // namespace

std::string AddressHint(const std::string& hostName, const std::optional<std::string>& resolved,
                        const std::vector<InterfaceAddress>& lan, bool colour) {
  const std::string name = hostName.empty() ? "(unknown)" : hostName;
  std::string hint = "\nThe host name \"" + name + "\" ";
  hint += resolved ? "resolves to " + *resolved +
                         ", a loopback address:\nother devices cannot reach this machine there.\n"
                   : "has no IPv4 address.\n";
  if (lan.empty()) {
    hint +=
        "No LAN address was found: no network interface that is up has one.\n"
        "Connect this machine to the network (Wi-Fi, cable or hotspot), then start again.\n";
    return hint;
  }
  size_t width = 0;
  for (const InterfaceAddress& entry : lan) width = std::max(width, entry.address.size());
  hint += "This machine's LAN addresses:\n";
  for (const InterfaceAddress& entry : lan) {
    // Pads to the longest address plus two: if that has 12 characters, one of 8 gets 6 spaces.
    // width is no smaller than any size here, so the unsigned subtraction cannot wrap.
    hint += "    " + entry.address + std::string(width - entry.address.size() + 2, ' ') +
            entry.interface + "\n";
  }
  hint += resolved ? "To fix it, replace its " + *resolved + " line in /etc/hosts (as root) with:\n"
                   : "To fix it, add this line to /etc/hosts (as root):\n";
  // front() needs a non-empty list, which the early return above ensures.
  hint += CopyLine(lan.front().address + " " + name, colour);
  hint += "then check that the name resolves to that address, and start again:\n";
  hint += CopyLine("getent ahostsv4 \"$(hostname)\"", colour);
  return hint;
}
