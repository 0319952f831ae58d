/*
 * Checks how the progress of running transfers becomes one line of terminal text. The helpers for
 * sizes, durations and column widths are checked on their own, and StatusLine, which combines
 * them, for given transfers and widths. StatusBoard gets hand-made TransferView values and made-up
 * times, so no test has to wait; it must see the same transfer over several calls, because its
 * rate comes from the change between them. TransferRegistry produces such views: a handle counts
 * bytes while it lives, and its end removes the entry.
 */
#include "platform/progress/status_line.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/progress/transfers.h"
#include "platform/text/units.h"
#include "platform/text/width.h"

namespace progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TransferFiguresTest, BytesAndDurationsReadAsPeopleWriteThem) {
  // The unit follows from the rounded figure, not from the raw value: one byte less than 1 GiB
  // would round to 1024.0 MiB, so it moves up a unit.
  const std::vector<std::pair<uint64_t, std::string>> bytes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {64 * 1024 * 1024, "64.0 MiB"},
      {1024ull * 1024 * 1024 - 1, "1.0 GiB"},  // not "1024.0 MiB"
      {1288490189ull, "1.2 GiB"},
      {3ull << 40, "3.0 TiB"},
  };
  for (const auto& [value, shown] : bytes) EXPECT_EQ(text::FormatBytes(value), shown) << value;
  // The same holds at the minute: 59.97 would round to 60.0 s and becomes 1 min 0 s. Once hours
  // are shown the seconds are dropped: 3725 is 1 h 2 min and 5 s.
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "0.0 s"},         {0.04, "0.0 s"},    {11.34, "11.3 s"},   {59.9, "59.9 s"},
      {59.97, "1 min 0 s"}, {243, "4 min 3 s"}, {3725, "1 h 2 min"},
  };
  for (const auto& [value, shown] : durations)
    EXPECT_EQ(text::FormatDuration(value), shown) << value;
  EXPECT_EQ(TransferSummary(1288490189ull, 11.3), "1.2 GiB in 11.3 s");
}

// One decimal is rounded as printf's "%.1f" rounds it: halves that are exact
// in binary go to the even digit (0.25 -> 0.2), the others by their true
// value (0.35 is a little below, 0.45 a little above).
TEST(TransferSummaryTest, OneDecimalRoundsAsPrintfDoes) {
  std::vector<double> values = {0.05, 0.15, 0.25, 0.35, 0.45, 0.95, 2.5 / 10, 9.95, 59.85, 1e-9};
  // The values stop short of the next unit, where printf's plain text would no longer be the right
  // answer: 4999 * 0.0117 is about 58.5 s, and the loop over bytes ends at 1047874, which is
  // 1023.3 KiB.
  for (int i = 0; i < 5000; ++i) values.push_back(i * 0.0117);
  for (double value : values) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.1f s", value);
    EXPECT_EQ(text::FormatDuration(value), expected) << value;
  }
  for (uint64_t bytes = 1024; bytes < 1024 * 1024; bytes += 997) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.1f KiB", static_cast<double>(bytes) / 1024);
    EXPECT_EQ(text::FormatBytes(bytes), expected) << bytes;
  }
}

TEST(StatusLineTest, OneOrSeveralTransfersFitTheWidth) {
  const uint64_t MiB = 1024 * 1024;
  // In order: direction, name, total bytes, bytes done, seconds running, bytes a second. 412 of
  // 3072 MiB is 13.4%, shown as 13%; the remaining 2660 MiB at 8.1 MiB/s take 328.4 s, rounded up
  // to 5:29. Note that kReceive reads as "upload" and kSend as "download".
  const TransferLine upload{Direction::kReceive, "video.mp4", 3 * 1024 * MiB,
                            412 * MiB,           50,          8.1 * MiB};
  // A total of 0 stands for an unknown length, so the line has neither a percentage nor a time
  // left.
  const TransferLine download{Direction::kSend, "docs/a.pdf", 0, 5 * MiB, 2, 2 * MiB};
  const TransferLine stalled{Direction::kSend, "b.iso", 10 * MiB, 5 * MiB, 9, 0};
  const TransferLine chinese{
      Direction::kReceive, "第一章 第二节 很长很长的文件名字.mp4", 100 * MiB, 25 * MiB, 3, 1 * MiB};
  // When space is short the name gives way and the figures stay whole. The full upload line is 65
  // columns wide, so at 64 the name gets 8: four letters, the ellipsis, three letters. The Chinese
  // name gets 13 of 70 columns: six on either side of the ellipsis.
  struct Row {
    const char* label;
    std::vector<TransferLine> transfers;
    int columns;
    std::string expected;
  } rows[] = {
      {"none", {}, 80, ""},
      {"an upload of known length",
       {upload},
       80,
       "upload video.mp4  412.0 MiB of 3.0 GiB  13%  8.1 MiB/s  5:29 left"},
      {"a download of unknown length", {download}, 80, "download docs/a.pdf  5.0 MiB  2.0 MiB/s"},
      {"no progress", {stalled}, 80, "download b.iso  5.0 MiB of 10.0 MiB  50%  0 B/s  stalled"},
      {"several: count, combined rate, the longest-running one",
       {download, upload},
       100,
       "2 transfers, 10.1 MiB/s; upload video.mp4  412.0 MiB of 3.0 GiB  13%  8.1 MiB/s  "
       "5:29 left"},
      {"a name cut in the middle",
       {upload},
       64,
       "upload vide…mp4  412.0 MiB of 3.0 GiB  13%  8.1 MiB/s  5:29 left"},
      {"wide characters count two columns",
       {chinese},
       70,
       "upload 第一章…字.mp4  25.0 MiB of 100.0 MiB  25%  1.0 MiB/s  1:15 left"},
  };
  for (const Row& row : rows) {
    std::string line = StatusLine(row.transfers, row.columns);
    EXPECT_EQ(line, row.expected) << row.label;
    EXPECT_LE(text::DisplayWidth(line), row.columns) << row.label << ": " << line;
  }
  // Narrower than the figures: the whole line is cut, never wider.
  for (int columns : {1, 10, 30, 45}) {
    for (const auto& transfers : {std::vector<TransferLine>{chinese},
                                  std::vector<TransferLine>{upload, chinese, download}}) {
      std::string line = StatusLine(transfers, columns);
      EXPECT_LE(text::DisplayWidth(line), columns) << line;
      EXPECT_FALSE(line.empty()) << columns;
    }
  }
}

TEST(StatusLineTest, NamesCannotDriveTheTerminal) {
  const TransferLine hostile{Direction::kReceive, "a\x1b[2J\r\nb\xff.txt", 0, 1, 2, 1};
  std::string line = StatusLine({hostile}, 80);
  for (char c : line) EXPECT_FALSE(c == '\x1b' || c == '\r' || c == '\n') << line;
  // The escape byte, CR, LF and the invalid byte each become U+FFFD, while the harmless "[2J"
  // stays as text. The literal is split before "b" because b is a hex digit and would be read as
  // part of the \xbd escape.
  EXPECT_NE(line.find("a\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd"
                      "b\xef\xbf\xbd.txt"),
            std::string::npos)
      << line;
}

TEST(TextWidthTest, ColumnsAndCuts) {
  // Width is neither bytes nor code points: a combining accent adds no column to its letter, and
  // an invalid byte counts one.
  const std::vector<std::pair<std::string, int>> widths = {
      {"", 0}, {"abc", 3}, {"文件", 4}, {"ｆｕｌｌ", 8}, {"e\xcc\x81", 1}, {"\xff", 1}, {"한글", 4},
  };
  for (const auto& [utf8, width] : widths) EXPECT_EQ(text::DisplayWidth(utf8), width) << utf8;
  EXPECT_EQ(text::FitMiddle("abcdefghij", 10), "abcdefghij");
  // The ellipsis takes one column and the front gets the odd one of the rest: 7 leaves 3 and 3, 6
  // leaves 3 and 2.
  EXPECT_EQ(text::FitMiddle("abcdefghij", 7), "abc…hij");
  EXPECT_EQ(text::FitMiddle("abcdefghij", 6), "abc…ij");
  // No half of a wide character: the odd column stays empty.
  EXPECT_EQ(text::FitMiddle("文件名字很长", 7), "文…长");
  EXPECT_EQ(text::FitMiddle("文件名字很长", 9), "文件…很长");
  EXPECT_EQ(text::FitMiddle("abc", 1), "…");
  EXPECT_EQ(text::CutToWidth("ab文件", 3), "ab");
  EXPECT_EQ(text::CutToWidth("ab文件", 4), "ab文");
}

TEST(StatusBoardTest, ShowsTransfersPastASecondWithTheirRecentRate) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  TransferView view;
  view.id = 7;
  view.direction = Direction::kSend;
  view.name = "big.bin";
  view.total = 100 * 1024;
  view.started = start;
  StatusBoard board;
  view.done = 1024;
  EXPECT_EQ(board.Line({view}, start + milliseconds(500), 80), "") << "too young to show";
  // A steady 10 KiB a second.
  for (int second = 1; second <= 4; ++second) {
    view.done = second * 10 * 1024;
    // The returned line is ignored here; the call matters because it lets the board record this
    // second's byte count.
    board.Line({view}, start + seconds(second), 80);
  }
  EXPECT_EQ(board.Line({view}, start + seconds(4), 80),
            "download big.bin  40.0 KiB of 100.0 KiB  40%  10.0 KiB/s  0:06 left");
  // No byte for the last three seconds: stalled, though the average since
  // the start is still 5 KiB a second.
  for (int second = 5; second < 8; ++second) board.Line({view}, start + seconds(second), 80);
  EXPECT_EQ(board.Line({view}, start + seconds(8), 80),
            "download big.bin  40.0 KiB of 100.0 KiB  40%  0 B/s  stalled");
  // Moving again: the rate follows at once.
  view.done = 70 * 1024;
  // 30 KiB more than three seconds earlier gives 10 KiB/s, and the 30 KiB still to come take 3 s.
  // An average since the start would give 7.8 KiB/s.
  EXPECT_EQ(board.Line({view}, start + seconds(9), 80),
            "download big.bin  70.0 KiB of 100.0 KiB  70%  10.0 KiB/s  0:03 left");
  EXPECT_EQ(board.Line({}, start + seconds(10), 80), "") << "ended: gone";
}

TEST(TransferRegistryTest, HandlesListCountAndLeave) {
  TransferRegistry registry;
  {
    TransferRegistry::Transfer up = registry.Begin(Direction::kReceive, "", 1000);
    TransferRegistry::Transfer down = registry.Begin(Direction::kSend, "a.txt", 0);
    up.Add(300);
    up.Add(200);
    up.Rename("video.mp4");
    std::vector<TransferView> views = registry.Snapshot();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].name, "video.mp4");
    EXPECT_EQ(views[0].done, 500u);
    EXPECT_EQ(views[0].total, 1000u);
    EXPECT_EQ(views[1].name, "a.txt");
    EXPECT_NE(views[0].id, views[1].id);
    TransferRegistry::Transfer moved = std::move(down);
    down.Add(5);  // an emptied handle counts nothing
    moved.Add(1);
    // The count is 1 and not 6: the move handed the entry to the new handle, so the 5 added
    // through the old one went nowhere.
    EXPECT_EQ(registry.Snapshot()[1].done, 1u);
    // Assigning over a live handle ends its transfer without waiting for the scope to close.
    up = TransferRegistry::Transfer();  // leaves at once
    ASSERT_EQ(registry.Snapshot().size(), 1u);
    EXPECT_EQ(registry.Snapshot()[0].name, "a.txt");
  }
  EXPECT_TRUE(registry.Snapshot().empty()) << "ended transfers leave the registry";
}

TEST(TransferRegistryTest, ConcurrentTransfersCountEveryByte) {
  TransferRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share only the registry; each handle stays in its own thread. Snapshots are
    // taken while other threads begin, count and end transfers.
    threads.emplace_back([&registry] {
      for (int round = 0; round < 50; ++round) {
        TransferRegistry::Transfer transfer = registry.Begin(Direction::kSend, "f", 100);
        for (int i = 0; i < 100; ++i) transfer.Add(1);
        EXPECT_EQ(transfer.done(), 100u);
        registry.Snapshot();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(registry.Snapshot().empty());
}

}  // namespace
}  // namespace progress
