/*
 * Draws a throttled, self-overwriting progress line. Add accumulates bytes and redraws only once
 * the interval has passed since the last draw, and Finish forces one last draw and a newline. The
 * factory helpers let callers skip the display entirely when it is not enabled.
 */
#include "zip/progress.h"

#include <cstdio>

namespace krv::zip {

Progress::Progress(std::ostream& out, bool enabled, std::string label, std::uint64_t total,
                   Clock clock, std::chrono::milliseconds interval)
    : out_(out),
      enabled_(enabled),
      label_(std::move(label)),
      total_(total),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      interval_(interval) {
  // Setting last_draw_ to start_ means the first Add draws only after a full interval has passed
  // since construction.
  start_ = clock_();
  last_draw_ = start_;
}

std::string Progress::FormatBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Divides until the value is below 1024 or the largest unit is reached; for example, 1536 gives
  // 1.5 KiB, and values beyond PiB stay in PiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

void Progress::Add(std::uint64_t bytes) {
  if (!enabled_ || finished_) return;
  done_ += bytes;
  const auto now = clock_();
  if (now - last_draw_ >= interval_) draw(now);
}

void Progress::draw(std::chrono::steady_clock::time_point now) {
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // This is the average rate since construction, not since the last draw; it is zero when no time
  // has passed, avoiding a division by zero.
  const auto rate = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(done_) / seconds) : 0;
  std::string line = "\r" + label_ + ": " + FormatBytes(done_);
  if (total_ > 0) line += " of " + FormatBytes(total_);
  line += ", " + FormatBytes(rate) + "/s";
  // Clears what a longer previous line left behind.
  line += "\x1b[K";
  out_ << line << std::flush;
  drawn_ = true;
}

void Progress::Finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  // If nothing was drawn and nothing was added, no line is printed at all.
  if (!drawn_ && done_ == 0) return;
  draw(clock_());
  out_ << '\n' << std::flush;
}

ProgressFactory TerminalProgress(std::ostream& out, bool enabled, std::string prefix) {
  if (!enabled) return {};
  // Captures out by reference, so the stream must outlive every Progress the factory makes.
  return [&out, prefix = std::move(prefix)](const std::string& label, std::uint64_t total) {
    return std::make_unique<Progress>(out, true, prefix + label, total);
  };
}

std::unique_ptr<Progress> Start(const ProgressFactory& factory, const std::string& label,
                                std::uint64_t total) {
  if (!factory) return nullptr;
  return factory(label, total);
}

}  // namespace krv::zip
