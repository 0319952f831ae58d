#include <gtest/gtest.h>

#include "platform/http/service.h"

namespace {

// The default every service is started with unless told otherwise: a
// connection silent for 120 seconds is closed.
TEST(ServiceOptionsTest, IdleTimeoutDefaultsTo120Seconds) {
  EXPECT_EQ(http::ServiceOptions{}.idleTimeoutSeconds, 120u);
}

// A request head must be whole within 30 seconds of its first byte, in
// every service unless told otherwise, and in a connection's context.
TEST(ServiceOptionsTest, HeadDeadlineDefaultsTo30Seconds) {
  EXPECT_EQ(http::ServiceOptions{}.headSeconds, 30u);
  EXPECT_EQ(http::kHeadSeconds, 30u);
}

}  // namespace
