// The start-up failure block: what the operator sees when the server cannot
// be built or started.
#ifndef MAIN_FAILURE_H_
#define MAIN_FAILURE_H_

#include <string>

// The prompt of every console stop.
extern const char kStopPrompt[];

// The failure block's lines, each ending with a line feed.
std::string FailureBlock();

// Prints the failure block and the prompt, reads one line and ends the
// program with status 0. When several threads get here at once, one prints
// and the others wait for the end.
// `aside`, when not empty, goes to standard error between the block and the
// prompt.
[[noreturn]] void ShowFailureBlock(const std::string& aside = "");

#endif  // MAIN_FAILURE_H_
