// The live status line of the transfers in progress, and the readable
// figures of a finished one.
//
// StatusLine is pure: a table of transfers and a width in, one line out.
// StatusBoard turns snapshots taken over time into that line (it keeps the
// recent samples that give each transfer's current rate).
#ifndef PLATFORM_PROGRESS_STATUS_LINE_H_
#define PLATFORM_PROGRESS_STATUS_LINE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/progress/transfers.h"
#include "platform/text/short_text.h"

namespace progress {

// What a request line adds for a finished transfer: "1.2 GiB in 11.3 s".
text::ShortText<48> TransferSummary(uint64_t bytes, double seconds);

// A transfer as the status line shows it.
struct TransferLine {
  Direction direction = Direction::kSend;
  std::string name;    // raw bytes (made printable when shown)
  uint64_t total = 0;  // 0: unknown
  uint64_t done = 0;
  double seconds = 0;  // running for
  double rate = 0;     // bytes per second now
};

// One line of at most `columns` columns for the transfers given (the
// caller leaves out the ones too young to show): empty for none; for one,
// "upload NAME  412.0 MiB of 3.0 GiB  13%  8.1 MiB/s  5:23 left"; for
// several, their count and combined rate, then the longest-running one.
// Long names are cut in the middle; wide characters count two columns.
std::string StatusLine(const std::vector<TransferLine>& transfers, int columns);

// Turns snapshots into the status line. Not thread-safe: one ticker owns it.
class StatusBoard {
 public:
  // Transfers shown once they have run this long.
  static constexpr double kShowAfterSeconds = 1.0;
  // The rate is measured over about this much of the recent past.
  static constexpr double kRateWindowSeconds = 3.0;

  std::string Line(const std::vector<TransferView>& snapshot,
                   std::chrono::steady_clock::time_point now, int columns);

 private:
  // Per transfer id: (time, bytes done) samples within the window.
  std::map<uint64_t, std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>>
      samples_;
};

}  // namespace progress

#endif  // PLATFORM_PROGRESS_STATUS_LINE_H_
