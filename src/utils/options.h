// The program's command line as data: its options with their spellings,
// defaults and help texts, its usage line and description, and how the
// parsed values become the settings. UTILS::GetParameters reads the command
// line with these; tests use them to look at parses without ending the
// process.
#ifndef UTILS_OPTIONS_H_
#define UTILS_OPTIONS_H_

#include <string>

#include "platform/cli/option_parser.h"
#include "platform/system.h"
#include "utils/utils.h"

// The parser for a program started as `argv0`. Asks `system` for the desktop
// folder twice, in this order: once for the save folder's default, then once
// more for the sharing folder's.
cli::OptionParser BuildOptionParser(const std::string& argv0, System& system);

// The settings held by the values of a successful parse.
Settings SettingsFrom(const cli::Values& values);

#endif  // UTILS_OPTIONS_H_
