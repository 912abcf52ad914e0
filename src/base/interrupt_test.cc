#include "base/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace krv::base {
namespace {

TEST(InterruptScopeTest, SignalCancelsTheScopeInsteadOfTheProcess) {
  const Context parent = Context::Background();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    InterruptScope scope(parent);
    EXPECT_FALSE(scope.Ctx().Done());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(scope.Ctx().WaitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(scope.Interrupted());
    EXPECT_EQ(scope.ExitCode(1), 128 + sig);
    EXPECT_EQ(scope.ExitCode(0), 0);
    // A second signal during clean-up is taken as well and changes nothing.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(scope.Signal(), sig);
    EXPECT_TRUE(scope.Ctx().Err()->Is(ErrCanceled()));
    EXPECT_FALSE(parent.Done());
  }
  // The previous mask is back: SIGINT is not blocked any more.
  sigset_t current;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &current), 0);
  EXPECT_EQ(sigismember(&current, SIGINT), 0);
}

TEST(InterruptScopeTest, EndsWithItsParent) {
  const Context parent = Context::Background().WithCancel();
  InterruptScope scope(parent);
  parent.Cancel();
  EXPECT_TRUE(scope.Ctx().Done());
  EXPECT_FALSE(scope.Interrupted());
}

}  // namespace
}  // namespace krv::base
