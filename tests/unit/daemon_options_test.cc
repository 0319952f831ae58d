#include <gtest/gtest.h>

#include "platform/http/daemon.h"

namespace {

// The default every daemon is started with unless told otherwise: a
// connection silent for 120 seconds is closed.
TEST(DaemonOptionsTest, IdleTimeoutDefaultsTo120Seconds) {
  EXPECT_EQ(http::DaemonOptions{}.idleTimeoutSeconds, 120u);
}

}  // namespace
