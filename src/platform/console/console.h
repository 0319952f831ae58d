// The console: whole-line output, prompts that read one line, ending the
// process, and the interrupt key.
//
// Output calls may come from any thread. Reads of standard input are
// serialised by one mutex, so each waiting prompt takes its own line. The
// process always ends with fflush and _exit, never exit(): no static
// destructor races a worker that is still running.
#ifndef PLATFORM_CONSOLE_CONSOLE_H_
#define PLATFORM_CONSOLE_CONSOLE_H_

#include <functional>
#include <string>

namespace console {

// Writes `text` to standard output in one piece and flushes it.
void Print(const std::string& text);
// Writes `text` to standard error in one piece and flushes it.
void PrintError(const std::string& text);

// Flushes the standard streams and ends the process with `status`.
[[noreturn]] void Exit(int status);

// Prints `message` and a line feed, then `prompt` without a line break, reads
// one line of standard input (an ended or closed input counts as a line) and
// ends the process with status 0.
[[noreturn]] void Stop(const std::string& message, const std::string& prompt);

// True while some thread is waiting at a Stop prompt.
bool AtPrompt();

// Blocks SIGINT in the calling thread; call first thing in main, so that
// every thread started later inherits the mask.
void BlockInterrupt();

// Starts the one thread that waits for SIGINT (sigwait). For each one: while
// a Stop prompt waits, the process ends with status 0; while a thread waits
// in WaitForInterrupt, that wait ends; otherwise `onInterrupt` is called on
// the signal thread.
void WatchInterrupt(std::function<void()> onInterrupt);

// Blocks until SIGINT arrives (with WatchInterrupt running).
void WaitForInterrupt();

}  // namespace console

#endif  // PLATFORM_CONSOLE_CONSOLE_H_
