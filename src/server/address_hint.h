// What the operator reads on standard error when the host name cannot be
// served on: what it resolved to, this machine's LAN addresses, and the line
// that fixes it. The stop itself (on standard output) stays as it is.
#ifndef SERVER_ADDRESS_HINT_H_
#define SERVER_ADDRESS_HINT_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

// The hint for `hostName`, which resolved to `resolved` (a loopback address)
// or to no IPv4 address at all (nullopt); `lan` are the machine's
// non-loopback IPv4 addresses. Lines end with a line feed. With `colour`
// (standard error is a terminal) the lines to copy are shown in yellow;
// without it the text is plain.
std::string AddressHint(const std::string& hostName, const std::optional<std::string>& resolved,
                        const std::vector<InterfaceAddress>& lan, bool colour);

#endif  // SERVER_ADDRESS_HINT_H_
