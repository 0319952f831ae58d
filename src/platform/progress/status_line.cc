/*
 * Turns snapshots of running transfers into one line of text that fits a given width.
 * StatusBoard::Line adds a sample per transfer, derives a rate from the samples it keeps between
 * calls, and hands the rows to StatusLine, which lays out the prefix, name and figures. Only the
 * board holds state, so its rates depend on being called repeatedly with advancing times.
 */
#include "platform/progress/status_line.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/text/units.h"
#include "platform/text/width.h"

namespace progress {
namespace {

// "5:23", "1:05:23": the time left at the current rate.
std::string FormatClock(double seconds) {
  // Rounded up, so 0.4 s left reads "0:01" and 3599.2 s reads "1:00:00".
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
  std::string figures = text::FormatBytes(transfer.done);
  if (transfer.total > 0) {
    // Capped so that a count beyond the announced total still shows 100%.
    uint64_t done = std::min(transfer.done, transfer.total);
    figures += " of " + text::FormatBytes(transfer.total) + "  " +
               std::to_string(done * 100 / transfer.total) + "%";
  }
  figures += "  " + text::FormatBytes(static_cast<uint64_t>(transfer.rate)) + "/s";
  if (transfer.total > 0 && transfer.done < transfer.total) {
    // Below one byte per second no time is worked out, which also keeps a zero rate out of the
    // division. With 2000 bytes left at 100 B/s, it shows "0:20 left".
    figures += transfer.rate >= 1
                   ? "  " + FormatClock((transfer.total - transfer.done) / transfer.rate) + " left"
                   : "  stalled";
  }
  return figures;
}

}  // namespace

text::ShortText<48> TransferSummary(uint64_t bytes, double seconds) {
  text::ShortText<48> summary(text::FormatBytes(bytes));
  summary.Append(" in ").Append(text::FormatDuration(seconds));
  return summary;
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
             text::FormatBytes(static_cast<uint64_t>(rate)) + "/s; ";
  }
  prefix += shown.direction == Direction::kReceive ? "upload " : "download ";
  std::string figures = "  " + Figures(shown);
  std::string name = text::PrintableText(shown.name);
  // May be negative on a narrow terminal. With 80 columns, "upload " taking 7 and figures taking
  // 50, the name gets 23.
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
    // A new id yields an empty deque. Moving out of samples_ is fine because the whole map is
    // replaced after the loop.
    samples = std::move(samples_[view.id]);
    samples.emplace_back(now, view.done);
    // The oldest sample goes only when the next one already spans the window. With samples at 0,
    // 1, 2, 3 and 4 s and now at 4, the one at 0 is dropped and the rate covers 1 to 4.
    while (samples.size() > 2 && Seconds(now - samples[1].first).count() >= kRateWindowSeconds) {
      samples.pop_front();
    }
    double running = Seconds(now - view.started).count();
    // Tested after sampling, so a young transfer already has a history when it first appears.
    if (running < kShowAfterSeconds) continue;
    // Over the window when there are samples enough; the average so far
    // before that.
    auto [since, from] = samples.size() > 1 ? samples.front() : std::make_pair(view.started, 0UL);
    double span = Seconds(now - since).count();
    // A span of zero, as when the first sample falls on the start time, gives rate 0.
    double rate = span > 0 ? static_cast<double>(view.done - from) / span : 0;
    lines.push_back({view.direction, view.name, view.total, view.done, running, rate});
  }
  samples_ = std::move(kept);  // transfers that ended are forgotten
  return StatusLine(lines, columns);
}

}  // namespace progress
