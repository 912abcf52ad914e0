/*
 * Blocks the interrupt signals on the constructing thread. A watcher thread, which inherits that
 * mask, takes them with sigtimedwait and cancels the scope's context. The destructor joins the
 * watcher before restoring the old mask.
 */
#include "base/interrupt.h"

#include <pthread.h>
#include <time.h>

namespace krv::base {
namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

InterruptScope::InterruptScope(const Context& parent) : ctx_(parent.WithCancel()) {
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  watcher_ = std::thread([this, set] {
    // The 50 ms timeout lets the loop notice stop_, which bounds the join's wait.
    const timespec poll{0, 50 * 1000 * 1000};
    while (!stop_.load()) {
      if (const int sig = sigtimedwait(&set, nullptr, &poll); sig > 0) {
        int none = 0;
        // Only the first signal is recorded.
        signal_.compare_exchange_strong(none, sig);
        ctx_.Cancel();
      }
    }
  });
}

InterruptScope::~InterruptScope() {
  stop_.store(true);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace krv::base
