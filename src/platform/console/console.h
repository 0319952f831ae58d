// The console: whole-line output, prompts that read one line, ending the
// process, and the interrupt key.
//
// Output calls may come from any thread. Each writes out the lines the line
// writers (line_writer.h) still hold first, and so does Exit: no log line
// is lost or shown after what the program prints next. Reads of standard input are
// serialised by one mutex, so each waiting prompt takes its own line. The
// process always ends with fflush and _exit, never exit(): no static
// destructor races a worker that is still running.
//
// The interrupt key is an event, not an action: one signal thread counts each
// SIGINT and wakes whoever waits for one; it never prints, prompts or decides.
// The program's main flow looks at the count between its steps and acts.
#ifndef PLATFORM_CONSOLE_CONSOLE_H_
#define PLATFORM_CONSOLE_CONSOLE_H_

#include <functional>
#include <stdexcept>
#include <string>

namespace console {

// Writes `text` to standard output in one piece and flushes it.
void Print(const std::string& text);
// Writes `text` to standard error in one piece and flushes it.
void PrintError(const std::string& text);

// Flushes the line writers and the standard streams and ends the process with `status`.
[[noreturn]] void Exit(int status);

// Prints `message` and a line feed, then `aside` (when not empty) on standard
// error, then `prompt` without a line break, and ends the process with
// status 0 once one line of standard input has been read (an ended or closed
// input counts as a line) or the interrupt key has been pressed again since
// the prompt came up.
[[noreturn]] void Stop(const std::string& message, const std::string& prompt,
                       const std::string& aside = "");

// True when standard error is a terminal (colours and codes may be shown).
bool ErrorIsTerminal();

// True while some thread is waiting at a Stop prompt.
bool AtPrompt();

// Blocks SIGINT in the calling thread; call first thing in main, so that
// every thread started later inherits the mask.
void BlockInterrupt();

// Starts the one thread that waits for SIGINT (sigwait). Until TakeInterrupt
// is called, an interrupt ends the process with status 130, as the default
// action would; after it, each interrupt is counted and its waiters woken.
void WatchInterrupt();
// From now on the program acts on the interrupt key itself.
void TakeInterrupt();

// The number of interrupts since TakeInterrupt.
unsigned long Interruptions();

// Thrown by the waits below when the operator interrupted the program.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted when the interrupt key has been pressed.
void StopIfInterrupted();

// Blocks until the interrupt key has been pressed; returns at once when it
// already has.
void WaitForInterrupt();

// Runs `work` on a thread of its own and waits for it to finish; an exception
// from `work` is thrown here. Returns false as soon as the count of
// interrupts exceeds `seen`, leaving the thread to finish alone: `work` must
// own (or share) everything it touches. For blocking steps (a host lookup, a
// read of standard input) that the operator must be able to abandon.
bool RunUnlessInterrupted(std::function<void()> work, unsigned long seen);

}  // namespace console

#endif  // PLATFORM_CONSOLE_CONSOLE_H_
