#include "server/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/progress/status_line.h"
#include "platform/qr/qr_code.h"

namespace {

// Light modules around the QR code (the least a scanner needs).
constexpr int kQuietZone = 2;

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string AddressCode(const std::string& url, int terminalFd) {
  if (!::isatty(terminalFd)) return "";
  std::optional<qr::Matrix> matrix = qr::Encode(url);
  if (!matrix) return "";
  std::string block;
  for (const std::string& line : qr::HalfBlockLines(*matrix, kQuietZone)) {
    if (!block.empty()) block += "\n";
    block += line;
  }
  return block;
}

// Whether the ticker still draws; the mutex orders a redraw against the stop.
struct StatusTicker::State {
  std::mutex mutex;
  bool stopped = false;
  console::LineWriter* log = nullptr;
};

void StatusTicker::Start(progress::TransferRegistry& transfers, console::LineWriter& log,
                         int terminalFd) {
  state_ = std::make_shared<State>();
  state_->log = &log;
  std::thread([state = state_, &transfers, &log, terminalFd] {
    progress::StatusBoard board;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // One column is left free: a line that reaches the last column wraps
      // on some terminals.
      int columns = TerminalColumns(terminalFd) - 1;
      std::string line =
          board.Line(transfers.Snapshot(), std::chrono::steady_clock::now(), columns);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopped) return;
      log.SetStatus(std::move(line));
    }
  }).detach();
}

void StatusTicker::Stop() {
  if (state_ == nullptr) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->log->SetStatus("");
  state_->log->Flush();
}
