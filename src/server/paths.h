// Path texts as the server encodes them for links.
#ifndef SERVER_PATHS_H_
#define SERVER_PATHS_H_

#include <string>

// `name` percent-encoded as one URL path segment: every byte but the
// unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncodeSegment(const std::string& name);

#endif  // SERVER_PATHS_H_
