#include <gtest/gtest.h>

#include "platform/http/service.h"

namespace {

// The default every service is started with unless told otherwise: a
// connection silent for 120 seconds is closed.
TEST(ServiceOptionsTest, IdleTimeoutDefaultsTo120Seconds) {
  EXPECT_EQ(http::ServiceOptions{}.idleTimeoutSeconds, 120u);
}

}  // namespace
