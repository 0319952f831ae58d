/*
 * Makes and recognises the hidden names that uploads are spooled under. SpoolFileName and
 * IsSpoolName share one prefix and digit count, so what one writes the other accepts. Both path
 * checks rest on IsSpoolName: HasSpoolNameSegment by text alone, NamesSpoolFile by asking the file
 * system once the text has passed.
 */
#include "platform/form/spool_names.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/files/path.h"

namespace forms {
namespace {

constexpr std::string_view kSpoolPrefix = ".upload-";
constexpr size_t kSpoolDigits = 16;

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string SpoolFileName(uint64_t bits) {
  static const char kHex[] = "0123456789abcdef";
  std::string name(kSpoolPrefix);
  // Sixteen digits of four bits use up all of `bits`, so different values give different names:
  // 0x1f gives "f1" and fourteen zeros.
  for (size_t i = 0; i < kSpoolDigits; ++i, bits >>= 4) name += kHex[bits & 15];
  return name;
}

bool IsSpoolName(std::string_view name) {
  // Checked first: the substr past the prefix would throw on a shorter name.
  if (name.size() != kSpoolPrefix.size() + kSpoolDigits) return false;
  if (name.substr(0, kSpoolPrefix.size()) != kSpoolPrefix) return false;
  const std::string_view digits = name.substr(kSpoolPrefix.size());
  return std::all_of(digits.begin(), digits.end(), IsLowerHexDigit);
}

std::string HiddenFolderPath(const std::string& folder, const std::string& hiddenName) {
  return hiddenName.empty() ? folder : files::Join(folder, hiddenName);
}

std::string InHiddenFolder(std::string_view hiddenName, std::string_view name) {
  return files::Join(hiddenName, name);
}

std::string HiddenFolderEntry(const std::string& hiddenName) {
  return hiddenName.empty() ? std::string(".") : hiddenName;
}

std::string AsideName(std::string_view hiddenName, uint64_t bits) {
  // One dot is added and the spool name's own dropped; the result is too long for IsSpoolName.
  return std::string(hiddenName) + "." + SpoolFileName(bits).substr(1);
}

bool HasSpoolNameSegment(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    // Without a further '/', find gives npos; the cap then makes `start` size + 1, which ends the
    // loop.
    const size_t end = std::min(path.find('/', start), path.size());
    if (IsSpoolName(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool NamesSpoolFile(const std::string& root, std::string_view normalisedPath,
                    const std::string& hiddenPath) {
  const size_t slash = normalisedPath.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  if (!IsSpoolName(normalisedPath.substr(nameStart))) return false;
  const std::string folder = files::Join(root, normalisedPath.substr(0, nameStart));
  struct stat inFolder;
  struct stat hidden;
  // Inode numbers are unique only within one device, so both must match.
  return ::stat(folder.c_str(), &inFolder) == 0 && ::stat(hiddenPath.c_str(), &hidden) == 0 &&
         inFolder.st_dev == hidden.st_dev && inFolder.st_ino == hidden.st_ino;
}

}  // namespace forms
