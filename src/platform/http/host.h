// The grammar of a Host field's value (RFC 9112 §3.2): uri-host [":" port],
// with uri-host an IP literal in brackets, an IPv4 address or a registered
// name (RFC 3986 §3.2.2, §3.2.3). Whether the host is this machine's is the
// screen's question (screen.h); this file only says whether the value is one.
//
// Stateless and thread-safe.
#ifndef PLATFORM_HTTP_HOST_H_
#define PLATFORM_HTTP_HOST_H_

#include <optional>
#include <string_view>

namespace http {

// A Host value taken apart: views into the value.
struct HostParts {
  std::string_view host;  // the name or address; an IP literal without its brackets
  std::string_view port;  // the digits after ":" (none: empty)
  bool literal = false;   // the host was an IP literal in brackets
};

// The parts of `value`, spaces and tabs around it ignored, or nullopt when
// it is not uri-host [":" port]: user info ("user@host"), a path, a query,
// a space inside, a port not of digits, a second colon, a bracket not
// closed or followed by more than a port, a byte no URI holds (controls,
// bytes past ASCII), a "%" without two hex digits. An empty host is valid
// (RFC 9112 §3.2: an empty authority); so is a port of any length. Inside
// brackets the bytes an IP literal may hold are checked, not the address.
std::optional<HostParts> ParseHost(std::string_view value);

}  // namespace http

#endif  // PLATFORM_HTTP_HOST_H_
