// Which request heads come from the server's own network, told from the
// head alone (no body): the Host a browser sent, and for a request that
// changes something, the page that sent it.
//
// A page elsewhere can reach a server on the local network through a
// visitor's browser in two ways: a name of its own rebound to the server's
// address (the browser then sends that name as Host), and a form on its own
// page submitted to the server (the browser then sends the page's Origin and
// "Sec-Fetch-Site: cross-site"). A request without these headers (a command-
// line client, a script, an HTTP/1.0 client without Host) passes.
//
// The host a request is for is the authority of its target when the target
// is in absolute form ("http://lanhost:8001/a"; its Host header is then
// ignored, RFC 9112 §3.2.2), else its Host header. Request.headers stay as
// sent: the log and the handlers see the Host header the client sent.
//
// Stateless and thread-safe.
#ifndef PLATFORM_HTTP_SCREEN_H_
#define PLATFORM_HTTP_SCREEN_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

// The stage every request head passes before its route is looked up and
// before any byte of its body is read: it looks at the head (method,
// target, path, headers; no body yet) and returns the answer that refuses
// it, or nullopt to let it through. The service answers a refused request
// with that answer, reads none of its body and closes the connection when a
// body was announced.
using Screen = std::function<std::optional<Response>(const Request&)>;

// True when `host`, a Host header's value, names this machine: an IPv4
// literal in dotted decimal, an IPv6 literal in brackets, `hostName`
// (letters in either case, a trailing dot allowed), or `hostName` followed
// by a domain of this machine's own; each with or without ":port". The own
// domains are the names in `ownDomains` ("fritz.box"; any case, a trailing
// dot allowed), the domain of a `hostName` set with one, and every name
// under a suffix nobody can register on the internet (IsPrivateDomain):
// "myhost.local", "myhost.lan". A sub-name of an own domain
// ("myhost.x.fritz.box") is not own: a page on the internet may rebind a
// name of its own domain ("myhost.attacker.example") to the machine's
// address. A `hostName` set with its domain ("myhost.fritz.box") counts as
// its first label ("myhost"). With an empty `hostName` only the literals
// pass. Anything else (another name, a list of values, stray characters) is
// false.
bool IsOwnHost(std::string_view host, std::string_view hostName,
               const std::vector<std::string>& ownDomains = {});

// True when `domain` (labels joined by dots, any case) is or ends in a
// suffix nobody can register on the internet: "local" (multicast DNS),
// "home.arpa", "internal", "lan", "home" and "localdomain".
bool IsPrivateDomain(std::string_view domain);

// True for a method that may change something: every method but GET, HEAD
// and OPTIONS.
bool IsUnsafeMethod(std::string_view method);

// True when a page of another site sent `head`: its Origin is "null", or is
// present and differs from "http://" + the host the request is for (letters
// in either case; no host counts as different), or its Sec-Fetch-Site is
// "cross-site" or "same-site". A head without Origin and Sec-Fetch-Site is
// false.
bool IsFromOtherSite(const Request& head);

enum class HeadCheck {
  kServe,           // let it through
  kForeignHost,     // the host the request is for, present and not IsOwnHost
  kCrossSiteWrite,  // an unsafe method sent from another site
};

// The verdict on a request head for a server whose machine is `hostName`
// with the domains `ownDomains` (as for IsOwnHost): any method with a
// foreign Host, then an unsafe method from another site. Reading a page or
// a file from another site's link is served.
HeadCheck CheckHead(const Request& head, std::string_view hostName,
                    const std::vector<std::string>& ownDomains = {});

}  // namespace http

#endif  // PLATFORM_HTTP_SCREEN_H_
