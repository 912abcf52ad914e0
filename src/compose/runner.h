#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace krv::compose {

// What a docker child printed and how it ended. Returned with every call, also
// together with an error: the captured output up to the limits and the exit
// code as far as known (127 when docker is missing, -1 when a signal ended it).
struct Result {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

// Per-stream capture limits in bytes, each 1 to 64 MiB.
struct CaptureLimits {
  std::int64_t StdoutBytes = 0;
  std::int64_t StderrBytes = 0;
};

inline constexpr std::int64_t kMaxCaptureBytes = 64LL * 1024 * 1024;
inline constexpr std::int64_t kDefaultCaptureBytes = 4LL * 1024 * 1024;

// Receives chunks of the child's standard error as they arrive.
using Observer = std::function<void(std::string_view)>;

// A call's outcome: the result always, the error when the call failed.
struct Outcome {
  Result result;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The one interface through which every docker child is started.
// stdin_data: nullopt means no standard input (an empty input).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
                      const std::optional<std::string>& stdin_data) = 0;
};

// Runners that capture with caller-chosen limits.
class BoundedRunner {
 public:
  virtual ~BoundedRunner() = default;
  virtual Outcome RunBounded(const base::Context& ctx, const std::vector<std::string>& args,
                             const std::optional<std::string>& stdin_data,
                             CaptureLimits limits) = 0;
};

// Runners that also stream standard error to an observer while the child runs.
class BoundedStreamingRunner {
 public:
  virtual ~BoundedStreamingRunner() = default;
  virtual Outcome RunBoundedStreaming(const base::Context& ctx,
                                      const std::vector<std::string>& args,
                                      const std::optional<std::string>& stdin_data,
                                      CaptureLimits limits, const Observer& observer) = 0;
};

// Fixed conditions, recognised by identity through any wrapping.
const base::Error& ErrOutputLimitExceeded();      // "Docker command output limit exceeded"
const base::Error& ErrProcessNotReaped();         // "Docker command process could not be reaped"
const base::Error& ErrOneShotCleanupFailed();     // "Docker one-shot container cleanup failed"
const base::Error& ErrExecutableNotFound();       // "executable file not found in $PATH"
const base::Error& ErrCaptureLimitsInvalid();     // "Docker command capture limits are invalid"

}  // namespace krv::compose
