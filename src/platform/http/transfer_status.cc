#include "platform/http/transfer_status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/text/width.h"

namespace http {
namespace {

std::string Printf(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "5:23", "1:05:23": the time left at the current rate.
std::string FormatClock(double seconds) {
  auto whole = static_cast<uint64_t>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
  }
  return text;
}

// The figures after the name: "412.0 MiB of 3.0 GiB  13%  8.1 MiB/s  5:23 left".
std::string Figures(const TransferLine& transfer) {
  std::string figures = FormatBytes(transfer.done);
  if (transfer.total > 0) {
    uint64_t done = std::min(transfer.done, transfer.total);
    figures += " of " + FormatBytes(transfer.total) + "  " +
               std::to_string(done * 100 / transfer.total) + "%";
  }
  figures += "  " + FormatBytes(static_cast<uint64_t>(transfer.rate)) + "/s";
  if (transfer.total > 0 && transfer.done < transfer.total) {
    figures += transfer.rate >= 1
                   ? "  " + FormatClock((transfer.total - transfer.done) / transfer.rate) + " left"
                   : "  stalled";
  }
  return figures;
}

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Past 1023.95 the one decimal would show "1024.0": the next unit reads better.
  while (value >= 1023.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  return Printf("%.1f", value) + " " + kUnits[unit];
}

std::string FormatDuration(double seconds) {
  if (seconds < 59.95) return Printf("%.1f", std::max(0.0, seconds)) + " s";
  auto whole = static_cast<uint64_t>(std::llround(seconds));
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

std::string TransferSummary(uint64_t bytes, double seconds) {
  return FormatBytes(bytes) + " in " + FormatDuration(seconds);
}

std::string StatusLine(const std::vector<TransferLine>& transfers, int columns) {
  if (transfers.empty() || columns <= 0) return "";
  // The longest-running one is shown by name.
  const TransferLine& shown = *std::max_element(
      transfers.begin(), transfers.end(),
      [](const TransferLine& a, const TransferLine& b) { return a.seconds < b.seconds; });
  std::string prefix;
  if (transfers.size() > 1) {
    double rate = 0;
    for (const TransferLine& transfer : transfers) rate += transfer.rate;
    prefix = std::to_string(transfers.size()) + " transfers, " +
             FormatBytes(static_cast<uint64_t>(rate)) + "/s; ";
  }
  prefix += shown.direction == Direction::kReceive ? "upload " : "download ";
  std::string figures = "  " + Figures(shown);
  std::string name = text::PrintableText(shown.name);
  int room = columns - text::DisplayWidth(prefix) - text::DisplayWidth(figures);
  // A name keeps a few columns at least; below that the line itself is cut.
  constexpr int kLeastName = 5;
  std::string line = prefix + text::FitMiddle(name, std::max(room, kLeastName)) + figures;
  return text::CutToWidth(line, columns);
}

std::string StatusBoard::Line(const std::vector<TransferView>& snapshot,
                              std::chrono::steady_clock::time_point now, int columns) {
  using Seconds = std::chrono::duration<double>;
  std::vector<TransferLine> lines;
  std::map<uint64_t, std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>> kept;
  for (const TransferView& view : snapshot) {
    auto& samples = kept[view.id];
    samples = std::move(samples_[view.id]);
    samples.emplace_back(now, view.done);
    while (samples.size() > 2 &&
           Seconds(now - samples[1].first).count() >= kRateWindowSeconds) {
      samples.pop_front();
    }
    double running = Seconds(now - view.started).count();
    if (running < kShowAfterSeconds) continue;
    // Over the window when there are samples enough; the average so far
    // before that.
    auto [since, from] = samples.size() > 1 ? samples.front() : std::make_pair(view.started, 0UL);
    double span = Seconds(now - since).count();
    double rate = span > 0 ? static_cast<double>(view.done - from) / span : 0;
    lines.push_back({view.direction, view.name, view.total, view.done, running, rate});
  }
  samples_ = std::move(kept);  // transfers that ended are forgotten
  return StatusLine(lines, columns);
}

namespace {

// Whether the ticker still draws; the mutex orders a redraw against the stop.
// Never destroyed: the ticker thread runs until the process ends.
struct TickerState {
  std::mutex mutex;
  bool stopped = false;
};
TickerState& Ticker() {
  static TickerState* state = new TickerState;
  return *state;
}

}  // namespace

void StartStatusTicker(TransferRegistry& registry, LogWriter& log, int terminalFd) {
  std::thread([&registry, &log, terminalFd] {
    StatusBoard board;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // One column is left free: a line that reaches the last column wraps
      // on some terminals.
      int columns = TerminalColumns(terminalFd) - 1;
      std::string line = board.Line(registry.Snapshot(), std::chrono::steady_clock::now(), columns);
      std::lock_guard<std::mutex> lock(Ticker().mutex);
      if (Ticker().stopped) return;
      log.SetStatus(std::move(line));
    }
  }).detach();
}

void StopStatusTicker(LogWriter& log) {
  std::lock_guard<std::mutex> lock(Ticker().mutex);
  Ticker().stopped = true;
  log.SetStatus("");
}


}  // namespace http
