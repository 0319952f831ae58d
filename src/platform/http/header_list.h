// The comma-separated lists of RFC 9110 (section 5.6.1): a header value
// such as "gzip, deflate;q=0.5" or "bytes=0-4, 10-". Pure, thread-safe.
#ifndef PLATFORM_HTTP_HEADER_LIST_H_
#define PLATFORM_HTTP_HEADER_LIST_H_

#include <string_view>
#include <vector>

namespace http {

// The elements of `list`, split at each comma and trimmed of spaces and
// tabs; empty elements (", ,a") are left out, as the RFC allows a recipient
// to. Views into `list`. Quoted strings are not looked into: no list the
// engine reads carries a comma inside one.
std::vector<std::string_view> ListElements(std::string_view list);

}  // namespace http

#endif  // PLATFORM_HTTP_HEADER_LIST_H_
