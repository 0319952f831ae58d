// The upload spool's names, in one place: the hidden names of spool files,
// where they are inside the folder uploads are stored in, the name a hidden
// folder that cannot be used is set aside under, and whether a path names a
// spool file (spool.h makes and removes the files; this says what they are
// called).
//
// The hidden folder's own name is the caller's (the product names it and
// passes it in); here it is only ever a parameter. Every function is pure
// text but NamesSpoolFile, which stats two folders; all are safe to call
// from many threads at once.
#ifndef PLATFORM_FORM_SPOOL_NAMES_H_
#define PLATFORM_FORM_SPOOL_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace forms {

// The hidden name of a spool file, made from `bits`: ".upload-" and 16
// lower-case hexadecimal digits (the low four bits of `bits` first).
std::string SpoolFileName(uint64_t bits);

// True for the names SpoolFileName gives: ".upload-" and 16 lower-case
// hexadecimal digits, nothing more.
bool IsSpoolName(std::string_view name);

// The path of the hidden folder `hiddenName` inside `folder`; `folder`
// itself when `hiddenName` is empty.
std::string HiddenFolderPath(const std::string& folder, const std::string& hiddenName);

// `name` inside the hidden folder, relative to the folder it is in
// ("hiddenName/name"); `name` itself when `hiddenName` is empty.
std::string InHiddenFolder(std::string_view hiddenName, std::string_view name);

// The hidden folder relative to the folder it is in, as a name to open:
// `hiddenName`, or "." when it is empty.
std::string HiddenFolderEntry(const std::string& hiddenName);

// The name a hidden folder that cannot be used is renamed to, made from
// `bits`: `hiddenName` (never empty), ".", and a spool file's name without its
// dot.
std::string AsideName(std::string_view hiddenName, uint64_t bits);

// True when a segment of `path` ("/" between segments) is a spool file's
// name. False means that no normalised form of `path` ends in one: the cheap
// first check, which copies nothing.
bool HasSpoolNameSegment(std::string_view path);

// True when `normalisedPath`, a path relative to `root` with no empty, "."
// or ".." segment, names a spool file in the hidden folder at `hiddenPath`:
// its last segment is a spool file's name and the folder it is in is that
// hidden folder, however the path reaches it (a link, another spelling of
// `root`). False when either folder cannot be stat'ed.
bool NamesSpoolFile(const std::string& root, std::string_view normalisedPath,
                    const std::string& hiddenPath);

}  // namespace forms

#endif  // PLATFORM_FORM_SPOOL_NAMES_H_
