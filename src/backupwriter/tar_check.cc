/*
 * Runs a pull-style checker on a thread of its own and lets a producer push bytes to it: Feed
 * copies each slice into a queue of at most four strings, and the checker's read callback copies
 * from the front string, returning 0 once Finish sets eof_ and the queue is drained. Finish waits
 * for the checker's verdict; Feed returns a failing verdict early if the checker has already
 * finished. One mutex and one condition variable guard and signal all of this state.
 */
#include "backupwriter/tar_check.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace krv::backupwriter {
namespace {

constexpr std::size_t kMaxQueuedChunks = 4;

class PullTarCheck final : public TarStreamCheck {
 public:
  explicit PullTarCheck(PullChecker checker) : checker_(std::move(checker)) {
    thread_ = std::thread([this] { run(); });
  }

  // Sets abandoned_, so a checker still reading gets an error instead of the rest of the stream,
  // then joins.
  ~PullTarCheck() override {
    {
      std::lock_guard lock(mu_);
      eof_ = true;
      abandoned_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  base::Status Feed(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    // Blocks while four chunks are queued; once the checker is done, further bytes are dropped.
    cv_.wait(lock, [&] { return done_ || queue_.size() < kMaxQueuedChunks; });
    if (done_) {
      if (verdict_ && !*verdict_) return base::Fail(verdict_->error());
      return {};
    }
    queue_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }

  base::Status Finish() override {
    std::unique_lock lock(mu_);
    eof_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return *verdict_;
  }

 private:
  void run() {
    const PullRead read = [this](std::span<char> buffer) -> base::Result<std::size_t> {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || eof_; });
      if (abandoned_) return base::Fail("volume stream was abandoned");
      if (queue_.empty()) return std::size_t{0};
      std::string& front = queue_.front();
      const std::size_t n = std::min(buffer.size(), front.size() - offset_);
      std::memcpy(buffer.data(), front.data() + offset_, n);
      offset_ += n;
      if (offset_ == front.size()) {
        queue_.pop_front();
        offset_ = 0;
        cv_.notify_all();
      }
      return n;
    };
    base::Status verdict = checker_(read);
    std::lock_guard lock(mu_);
    verdict_ = std::move(verdict);
    done_ = true;
    queue_.clear();
    cv_.notify_all();
  }

  PullChecker checker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t offset_ = 0;
  bool eof_ = false;
  bool abandoned_ = false;
  bool done_ = false;
  std::optional<base::Status> verdict_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TarStreamCheck> NewPullTarCheck(PullChecker checker) {
  return std::make_unique<PullTarCheck>(std::move(checker));
}

}  // namespace krv::backupwriter
