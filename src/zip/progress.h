#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace krv::zip {

// Shows the progress of a long copy as one rewritten line on a terminal:
// bytes done, the total when known, the rate. Writes nothing at all unless
// enabled (the stream is a terminal); redraws at most every interval.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Progress(std::ostream& out, bool enabled, std::string label, std::uint64_t total = 0,
           Clock clock = {}, std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Ends a line that was drawn, so a failure never leaves it dangling.
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Enabled() const { return enabled_; }
  void SetTotal(std::uint64_t total) { total_ = total; }
  // Adds done bytes and redraws when the interval has passed.
  void Add(std::uint64_t bytes);
  // Draws the last state and ends the line (once; only when something was drawn).
  void Finish();

  // "12.0 MiB", "1.5 GiB": binary units with one decimal.
  static std::string FormatBytes(std::uint64_t bytes);

 private:
  void draw(std::chrono::steady_clock::time_point now);

  std::ostream& out_;
  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  Clock clock_;
  std::chrono::milliseconds interval_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
  bool finished_ = false;
};

// Makes the display of one long pass: its label and total bytes (0 when
// unknown). An empty factory shows nothing.
using ProgressFactory =
    std::function<std::unique_ptr<Progress>(const std::string& label, std::uint64_t total)>;

// Lines on out prefixed with prefix, or an empty factory when not enabled
// (out is not a terminal).
ProgressFactory TerminalProgress(std::ostream& out, bool enabled, std::string prefix);

// The display factory makes for label, or nullptr for an empty factory.
std::unique_ptr<Progress> Start(const ProgressFactory& factory, const std::string& label,
                                std::uint64_t total);

}  // namespace krv::zip
