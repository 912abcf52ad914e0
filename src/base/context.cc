#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace krv::base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: includes the parent's
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once, by cancellation or parent end
  std::vector<std::weak_ptr<State>> children;

  void End(const Error& cause) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      // A deadline that already passed ended this context first: a later
      // cancellation does not turn a timeout into a plain cancellation.
      err = deadline && Clock::now() >= *deadline ? ErrDeadlineExceeded() : cause;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(cause);
    }
  }

  std::optional<Error> Current() {
    std::lock_guard lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
    return std::nullopt;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return WithEffectiveDeadline(state_->deadline); }

// The child's deadline is fixed before the parent can reach the child, so it
// never changes while another thread may read it.
Context Context::WithEffectiveDeadline(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = deadline;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(state_->mu);
    parent_err = state_->err;
    if (!parent_err) {
      // Children that are gone no longer need the parent's notice.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_err) child->err = parent_err;
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (state_->deadline && *state_->deadline < deadline) deadline = *state_->deadline;
  return WithEffectiveDeadline(deadline);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { state_->End(ErrCanceled()); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const { return state_->Current(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline) until = std::min(until, *state_->deadline);
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  }
  return Done();
}

}  // namespace krv::base
