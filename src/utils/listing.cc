// The sharing-folder listing: RecursiveGetFiles and BuildEntries.
//
// The folder walk itself (order, links, folders that cannot be read, any
// depth) is files::WalkFiles (platform/files/walk.h); the listing adds the
// product's rules: the console stop for a vanished sharing folder, the save
// folder's spool folder left out, the order newest first when the two
// folders are the same text, and the entries' links and shown names.
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <string_view>

#include "platform/files/path.h"
#include "platform/files/walk.h"
#include "platform/text/utf8.h"
#include "utils/utils.h"

namespace {

constexpr char kInvalidPathMessage[] =
    "\x1b[31m* 无效路径\x1b[0m: 1. 路径不存在; 2. 路径分割符存在问题";

bool NewerThan(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
  return a.tv_nsec > b.tv_nsec;
}

// The paths newest first; equal times keep their walk order.
std::vector<std::string> SortNewestFirst(files::FoundFiles& found) {
  if (found.firstTimeless) {
    throw ListingError("cannot read the modification time of " + found.paths[*found.firstTimeless]);
  }
  std::vector<std::size_t> order(found.paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&found](std::size_t a, std::size_t b) {
    return NewerThan(found.times[a], found.times[b]);
  });
  std::vector<std::string> sorted;
  sorted.reserve(order.size());
  for (std::size_t index : order) sorted.push_back(std::move(found.paths[index]));
  return sorted;
}

// The bytes a link carries percent-encoded besides those that are not UTF-8:
// "%", "#" and "?", which would start an escape, a fragment or a query; the
// space and the control characters, which a browser drops from an address
// (tab, CR, LF) or trims from its end.
std::string_view LinkEscapedBytes() {
  static const std::string bytes = [] {
    std::string list = "%#? \x7f";
    for (char c = 1; c < 0x20; ++c) list += c;
    return list;
  }();
  return bytes;
}

// The entry for a path relative to the sharing folder. The link must lead
// back to the file as a browser resolves it, so the bytes above are
// percent-encoded in it; the shown name keeps them as they are and shows bad
// bytes as U+FFFD.
Entry MakeEntry(const std::string& remainder) {
  static constexpr std::string_view kLinkPrefix = "/files/";
  const bool valid = text::IsValidUtf8(remainder);
  std::string link;
  link.reserve(kLinkPrefix.size() + remainder.size());
  link += kLinkPrefix;
  if (valid && remainder.find_first_of(LinkEscapedBytes()) == std::string::npos) {
    link += remainder;
  } else {
    link += text::PercentEncodeInvalidUtf8(remainder, LinkEscapedBytes());
  }
  std::string shown;
  shown.reserve(1 + remainder.size());
  shown += '/';
  if (valid) {
    shown += remainder;
  } else {
    shown += text::ReplaceInvalidUtf8(remainder);
  }
  return {std::move(link), std::move(shown)};
}

}  // namespace

std::vector<std::string> UTILS::RecursiveGetFiles(const std::string& directory,
                                                  const std::string& s, System& system) {
  struct stat top;
  if (::stat(directory.c_str(), &top) != 0) system.ConsoleStop(kInvalidPathMessage);
  files::WalkOptions options;
  options.times = directory == s;
  options.leaveOutParent = s;
  options.leaveOutName = kSpoolFolderName;
  files::FoundFiles found = files::WalkFiles(directory, options);
  if (!options.times) return std::move(found.paths);
  return SortNewestFirst(found);
}

std::vector<Entry> UTILS::BuildEntries(const std::vector<std::string>& paths,
                                       const std::string& directory) {
  std::vector<Entry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string_view rest(path);
    rest.remove_prefix(std::min(directory.size(), rest.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    entries.push_back(MakeEntry(SlashBackslash(std::string(rest))));
  }
  return entries;
}
