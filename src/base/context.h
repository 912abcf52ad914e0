#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace krv::base {

// Context carries cancellation and a deadline down a call tree. A child ends
// when its parent ends, when it is cancelled, or when its deadline passes.
// Copies share state; Cancel() on any copy cancels all of them and their children.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when Cancel() is called or the parent ends.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of it and the parent's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and its children with ErrCanceled(). Idempotent.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or the timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context WithEffectiveDeadline(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace krv::base
