#include "platform/resources/memory_budget.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace resources {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// The figures are written here, not read from the constants: a bound
// changed by mistake shows.
TEST(MemoryBudgetTest, AFractionOfMemoryWithinAFloorAndACeiling) {
  const struct {
    uint64_t memory;
    uint64_t budget;
  } rows[] = {
      {0, 16 * kMiB},           // unknown: the floor
      {512 * kMiB, 16 * kMiB},  // 8 MiB would be below the floor
      {1 * kGiB, 16 * kMiB},    // 1/64 is the floor
      {4 * kGiB, 64 * kMiB},    //
      {16 * kGiB, 256 * kMiB},  // 1/64 is the ceiling
      {24 * kGiB, 256 * kMiB},  // 384 MiB would be above it
      {1024 * kGiB, 256 * kMiB},
  };
  for (const auto& row : rows)
    EXPECT_EQ(MemoryBudget::BytesFor(row.memory), row.budget) << row.memory;
}

TEST(MemoryBudgetTest, TakesWhatFitsAndNothingOfWhatDoesNot) {
  MemoryBudget budget(100);
  // Each row: bytes taken (positive) or given back (negative); whether a
  // take fits; what is held after it.
  const struct {
    int64_t bytes;
    bool fits;
    uint64_t used;
  } rows[] = {
      {60, true, 60},  {50, false, 60}, {40, true, 100}, {1, false, 100},
      {-30, true, 70}, {30, true, 100}, {-100, true, 0}, {101, false, 0},
  };
  for (const auto& row : rows) {
    if (row.bytes >= 0) {
      EXPECT_EQ(budget.Take(static_cast<uint64_t>(row.bytes)), row.fits) << row.bytes;
    } else {
      budget.Give(static_cast<uint64_t>(-row.bytes));
    }
    EXPECT_EQ(budget.used(), row.used) << row.bytes;
  }
}

// An episode begins with its first refusal and ends once what is held has
// fallen a tenth below the budget: one line for refusals in a row.
TEST(MemoryBudgetTest, RefusalsComeInEpisodes) {
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.Take(95));
  EXPECT_FALSE(budget.Take(10));
  EXPECT_TRUE(budget.NewEpisode()) << "the first refusal begins an episode";
  EXPECT_FALSE(budget.Take(10));
  EXPECT_FALSE(budget.NewEpisode()) << "a second refusal is the same episode";
  budget.Give(4);  // 91 held: not a tenth below
  EXPECT_FALSE(budget.Take(10));
  EXPECT_FALSE(budget.NewEpisode()) << "still within a tenth of the budget";
  budget.Give(1);  // 90 held: the episode is over
  EXPECT_FALSE(budget.Take(11));
  EXPECT_TRUE(budget.NewEpisode()) << "a refusal after the episode ended begins another";
}

TEST(MemoryLeaseTest, HoldsGrowsShrinksAndGivesBackAtItsEnd) {
  MemoryBudget budget(100);
  {
    MemoryLease lease(&budget);
    // Each row: what the lease is asked to hold; whether it can; what it
    // holds then; what the budget has given in all.
    const struct {
      uint64_t hold;
      bool granted;
      uint64_t held;
      uint64_t used;
    } rows[] = {
        {40, true, 40, 40}, {100, true, 100, 100}, {101, false, 100, 100},
        {10, true, 10, 10}, {0, true, 0, 0},       {70, true, 70, 70},
    };
    for (const auto& row : rows) {
      EXPECT_EQ(lease.Hold(row.hold), row.granted) << row.hold;
      EXPECT_EQ(lease.held(), row.held) << row.hold;
      EXPECT_EQ(budget.used(), row.used) << row.hold;
    }
    MemoryLease other(&budget);
    EXPECT_FALSE(other.Hold(31)) << "the other lease's share is taken";
    EXPECT_TRUE(other.Hold(30));
    MemoryLease moved(std::move(other));
    EXPECT_EQ(moved.held(), 30u);
    EXPECT_EQ(budget.used(), 100u) << "a move takes nothing more";
  }
  EXPECT_EQ(budget.used(), 0u) << "every lease gives back at its end";
}

TEST(MemoryLeaseTest, WithoutABudgetEverythingIsGranted) {
  MemoryLease lease;
  EXPECT_TRUE(lease.Hold(uint64_t{1} << 60));
  EXPECT_EQ(lease.held(), uint64_t{1} << 60);
  EXPECT_TRUE(lease.Hold(0));
}

// Many threads taking and giving through their leases: the budget is never
// exceeded and ends with nothing held.
TEST(MemoryBudgetTest, ConcurrentLeasesNeverExceedTheBudget) {
  constexpr uint64_t kBudget = 1000;
  MemoryBudget budget(kBudget);
  std::vector<std::thread> threads;
  std::atomic<bool> exceeded{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &exceeded, t] {
      MemoryLease lease(&budget);
      for (int i = 0; i < 20000; ++i) {
        lease.Hold(static_cast<uint64_t>((i * 7 + t * 13) % 300));
        if (budget.used() > kBudget) exceeded = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(exceeded.load());
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace resources
