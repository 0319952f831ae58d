// Path texts as the server joins, reduces and encodes them.
#ifndef SERVER_PATHS_H_
#define SERVER_PATHS_H_

#include <string>

// `folder` joined to `name` with "/", no second "/" when the folder already
// ends with one.
std::string JoinPath(const std::string& folder, const std::string& name);

// Creates `folder` with all missing parents; an existing folder is fine.
// Returns "" on success, else the system's error text.
std::string MakeFolders(const std::string& folder);

// What follows the last slash or backslash.
std::string BaseName(const std::string& name);

// `name` percent-encoded as one URL path segment: every byte but the
// unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncodeSegment(const std::string& name);

#endif  // SERVER_PATHS_H_
