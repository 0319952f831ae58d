// The operator's terminal, below the service's lines on standard error: the
// address as a QR code for a phone's camera, and the status line of the
// transfers in progress. Both only when standard error is a terminal.
#ifndef SERVER_TERMINAL_H_
#define SERVER_TERMINAL_H_

#include <memory>
#include <string>

#include "platform/console/line_writer.h"
#include "platform/progress/transfers.h"

// On a terminal, the lines of the address `url` as a QR code, each followed
// by a line feed but the last; elsewhere (a log file, a pipe) "".
std::string AddressCode(const std::string& url, int terminalFd);

// Redraws `log`'s status line from `transfers` four times a second, on a
// thread of its own, until Stop. The width comes from the terminal on
// `terminalFd` at each redraw (a resize is followed). The thread runs until
// the process ends: a started ticker, its log and its transfers are never
// freed.
class StatusTicker {
 public:
  void Start(progress::TransferRegistry& transfers, console::LineWriter& log, int terminalFd);
  // Erases the status line for good: nothing is drawn after it returns.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

#endif  // SERVER_TERMINAL_H_
