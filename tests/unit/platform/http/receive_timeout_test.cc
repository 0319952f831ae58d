#include "platform/http/receive_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "gtest/gtest.h"

namespace http {
namespace {

using std::chrono::milliseconds;

// One end of a socketpair, closed at the end of the test.
class ReceiveTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  int fd() const { return fds_[0]; }
  milliseconds Timeout(int option) const {
    timeval value{};
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd(), SOL_SOCKET, option, &value, &size), 0);
    return milliseconds(value.tv_sec * 1000 + value.tv_usec / 1000);
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(ReceiveTimeoutTest, SetCutsAndTheEndOfTheScopePutsTheIdleTimeoutBack) {
  SetSocketTimeout(fd(), SO_RCVTIMEO, milliseconds(5000));
  {
    ReceiveTimeout timeout(fd(), milliseconds(5000));
    timeout.Set(milliseconds(200));
    EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(200));
    timeout.Restore();
    EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(5000));
    timeout.Set(milliseconds(800));
    EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(800));
  }
  EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(5000));
  EXPECT_EQ(Timeout(SO_SNDTIMEO), milliseconds(0));  // the send timeout is not its own
}

TEST_F(ReceiveTimeoutTest, TouchesNothingWhenNeverSet) {
  // A timeout set by someone else stays: an owner that was not used makes
  // no system call, at Restore or at its end.
  SetSocketTimeout(fd(), SO_RCVTIMEO, milliseconds(1500));
  {
    ReceiveTimeout timeout(fd(), milliseconds(5000));
    timeout.Restore();
    EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(1500));
  }
  EXPECT_EQ(Timeout(SO_RCVTIMEO), milliseconds(1500));
}

TEST_F(ReceiveTimeoutTest, ATimeoutOfZeroOrLessIsTheShortestNotNone) {
  for (auto timeout : {milliseconds(0), milliseconds(-3)}) {
    SetSocketTimeout(fd(), SO_RCVTIMEO, timeout);
    timeval value{};
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &value, &size), 0);
    EXPECT_TRUE(value.tv_sec != 0 || value.tv_usec != 0) << timeout.count();
  }
}

}  // namespace
}  // namespace http
