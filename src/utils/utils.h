// UTILS: the product's stateless operations: command line and banner, the
// sharing-folder listing, the message log and its time stamps.
#ifndef UTILS_UTILS_H_
#define UTILS_UTILS_H_

#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

struct Settings {
  long long port = 8001;
  std::string sharingDirectory;
  std::string staticDirectory;
};

// The hidden folder inside the save folder where uploads stay while they
// arrive (see forms::SpooledFile). The listing leaves it out, and the download
// routes refuse the files in it.
inline constexpr char kSpoolFolderName[] = ".lanpass-partial";

// One shared-file entry for the page: (link, shown name).
using Entry = std::pair<std::string, std::string>;

// Raised by RecursiveGetFiles when a file's modification time cannot be read
// while sorting; the page request then fails with 500.
struct ListingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Raised by SaveMessage when the record cannot be appended whole.
struct MessageLogError : std::runtime_error {
  MessageLogError(const std::string& what, int err) : std::runtime_error(what), error(err) {}
  int error;  // the errno of the call that failed (0: none, a short write)
};

class UTILS {
 public:
  // Prints an empty line, then reads `args` (args[0] is the program's first
  // word as typed). Help: prints it and ends the program with status 0.
  // Option error: usage and error line on standard error, status 2.
  static Settings GetParameters(const std::vector<std::string>& args, System& system);
  // What "xdg-user-dir DESKTOP_DIR" prints, line feeds trimmed at both ends;
  // "/home" when the shell cannot be run or its output not read.
  static std::string GetDesktopPath(System& system);
  // The 11-line start-up banner, on standard output.
  static void Tips(const Settings& settings, const std::string& argv0);
  // The banner's text (what Tips prints).
  static std::string TipsText(const Settings& settings, const std::string& argv0);

  // Every backslash replaced by a forward slash.
  static std::string SlashBackslash(std::string text);

  // The path list of every non-folder under `directory`, in walk order, or
  // newest first when `directory` and `s` are the same text; the spool folder
  // of `s` (kSpoolFolderName), wherever the walk meets it, is left out. A vanished
  // `directory` ends the program through a console stop. Throws ListingError
  // when a time cannot be read while sorting.
  static std::vector<std::string> RecursiveGetFiles(const std::string& directory,
                                                    const std::string& s, System& system);
  // The (link, shown name) entries for a path list walked from `directory`.
  static std::vector<Entry> BuildEntries(const std::vector<std::string>& paths,
                                         const std::string& directory);

  // "YYYY-MM-DD HH:MM:SS:mmm" in local time for the present moment.
  static std::string GetTime(System& system);
  // The same for a given clock reading.
  static std::string FormatTime(const timespec& when);
  // Appends one record to the file at `path` with one write and flushes it
  // to the disk (a log it made: its folder too); throws MessageLogError,
  // with no record left, when it cannot be opened, written whole or flushed.
  static void SaveMessage(const std::string& path, const std::string& ip,
                          const std::string& currentTime, const std::string& text);
  // The record SaveMessage writes.
  static std::string MessageRecord(const std::string& ip, const std::string& currentTime,
                                   const std::string& text);
};

#endif  // UTILS_UTILS_H_
