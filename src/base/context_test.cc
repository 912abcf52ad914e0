#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace krv::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(root.Done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context::Background().WithTimeout(20ms);
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  // A later deadline of a child cannot outlive the parent's.
  EXPECT_TRUE(ctx.WithTimeout(1h).Done());
  // Cancelling after the deadline passed (as a clean-up does) keeps the timeout.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WithCancel().WaitFor(10s));
  canceller.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ClockTest, RFC3339NanoTrimsTrailingZeros) {
  using namespace std::chrono;
  system_clock::time_point t{seconds{1767322800} + nanoseconds{500000000}};
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-02T03:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point{seconds{0}}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace krv::base
