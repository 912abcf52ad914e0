#pragma once

// Turns an operator's interrupt into cancellation, so that an operation that
// must clean up after itself (remove a temporary file, release a lock) still
// does so when the operator presses Ctrl-C or the process is asked to end.

#include <atomic>
#include <csignal>
#include <thread>

#include "base/context.h"

namespace krv::base {

// While alive, SIGINT and SIGTERM sent to the process cancel Context() instead
// of ending the process. Construct it on the command's thread before any other
// thread of the operation starts (they inherit the blocked signals); the
// previous signal mask is restored on destruction, after which a signal that
// arrived too late for the watcher takes its ordinary effect.
class InterruptScope {
 public:
  explicit InterruptScope(const Context& parent);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  const Context& Ctx() const { return ctx_; }
  // Whether a signal cancelled the context.
  bool Interrupted() const { return interrupted_.load(); }

 private:
  Context ctx_;
  sigset_t previous_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

}  // namespace krv::base
