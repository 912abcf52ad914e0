#pragma once

// Turns an operator's interrupt into cancellation, so that an operation that
// must clean up after itself (remove a temporary file, release a lock) still
// does so when the operator presses Ctrl-C or the process is asked to end.

#include <atomic>
#include <csignal>
#include <thread>

#include "base/context.h"

namespace krv::base {

// While alive, SIGINT, SIGTERM and SIGHUP sent to the process cancel Context()
// instead of ending the process. Later signals are taken too, so a second
// Ctrl-C during clean-up cannot cut a lock release short. Construct it on the command's thread before any other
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
  bool Interrupted() const { return signal_.load() != 0; }
  // The first signal taken, or 0.
  int Signal() const { return signal_.load(); }
  // The shell's exit code for a run the signal ended: 128 + its number, or
  // code itself when no signal came or the run still succeeded.
  int ExitCode(int code) const { return code != 0 && Interrupted() ? 128 + Signal() : code; }

 private:
  Context ctx_;
  sigset_t previous_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> signal_{0};
  std::thread watcher_;
};

}  // namespace krv::base
