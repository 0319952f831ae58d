#include "platform/console/console.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// No interrupt arrives in these tests: the work runs to its end on its own
// thread, and what it leaves behind must be visible to the caller.
TEST(RunUnlessInterruptedTest, ConcurrentWorkHandsBackItsResult) {
  for (int round = 0; round < 20; ++round) {
    auto result = std::make_shared<std::vector<std::string>>();
    ASSERT_TRUE(console::RunUnlessInterrupted(
        [result, round] { result->assign(3, "round " + std::to_string(round)); },
        console::Interruptions()))
        << round;
    EXPECT_EQ(*result, std::vector<std::string>(3, "round " + std::to_string(round)));
  }
}

TEST(RunUnlessInterruptedTest, ConcurrentWorkFailureReachesTheCaller) {
  try {
    console::RunUnlessInterrupted([] { throw std::runtime_error("lookup failed"); },
                                  console::Interruptions());
    FAIL() << "the work's exception was swallowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "lookup failed");
  }
}

}  // namespace
