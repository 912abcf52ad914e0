#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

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
const base::Error& ErrOutputLimitExceeded();     // "Docker command output limit exceeded"
const base::Error& ErrProcessNotReaped();        // "Docker command process could not be reaped"
const base::Error& ErrOneShotCleanupFailed();    // "Docker one-shot container cleanup failed"
const base::Error& ErrExecutableNotFound();      // "executable file not found in $PATH"
const base::Error& ErrCaptureLimitsInvalid();    // "Docker command capture limits are invalid"
const base::Error& ErrOneShotNameInvalid();      // "Docker one-shot container name is invalid"
const base::Error& ErrOneShotNameUnavailable();  // "Docker one-shot container name is unavailable"

// Carried by the error of a child that ended unsuccessfully ("exit status N",
// or "signal: NAME" with code -1 when a signal ended it).
struct ExitStatusPayload {
  int code = 0;
  int signal = 0;  // the terminating signal, 0 when the child exited
};

// Succeeds when both limits are within 1 byte .. 64 MiB.
base::Status ValidateCaptureLimits(CaptureLimits limits);

// Runs through the runner's own bounded capture when it has one; otherwise runs
// unbounded and cuts both streams to their limits, reporting
// ErrOutputLimitExceeded() in place of the call's own error when either was longer.
Outcome RunBounded(Runner& runner, const base::Context& ctx, const std::vector<std::string>& args,
                   const std::optional<std::string>& stdin_data, std::int64_t stdout_limit,
                   std::int64_t stderr_limit);

// Like RunBounded, and streams standard error to the observer. A runner without
// streaming support delivers the whole captured standard error to the observer
// once, after the child ended (only when it is not empty).
Outcome RunBoundedStreaming(Runner& runner, const base::Context& ctx,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& stdin_data, std::int64_t stdout_limit,
                            std::int64_t stderr_limit, const Observer& observer);

// True for a valid container name: 1 to 128 characters, the first an ASCII letter
// or digit, the others ASCII letters, digits, '-', '.' or '_'.
bool IsValidContainerName(std::string_view name);

// A fresh one-shot container name: prefix, '-', 24 lower-case hex digits from 12
// random bytes. The prefix is 1 to 96 characters obeying the container name rule.
base::Result<std::string> NewOneShotContainerName(std::string_view prefix,
                                                  base::RandomSource& random);

// The container name of a one-shot run ("run" with "--rm" and a valid "--name"),
// either as the first argument or after a first argument "compose"; nullopt when
// the arguments start no tracked one-shot container.
std::optional<std::string> OneShotContainerName(const std::vector<std::string>& args);

// Where the words of a "compose exec" are: "exec" at index exec, the service
// at index service, the command after it.
struct ComposeExecWords {
  std::size_t exec = 0;
  std::size_t service = 0;
};

// The words of args when it is a "docker compose [global options] exec
// [options] SERVICE COMMAND..." that waits for its command; nullopt for any
// other vector, a detached exec included.
std::optional<ComposeExecWords> FindComposeExec(const std::vector<std::string>& args);

// The variable that marks the processes of one exec inside its container.
inline constexpr std::string_view kExecMarkerVariable = "KRV_EXEC_ID";

// Ending the exec client does not end what it started in the container. An
// exec is therefore started with "--env KRV_EXEC_ID=<id>" right after "exec"
// (MarkComposeExec): the command and everything it starts inherit the marker.
// When the call is cancelled, the exec of StopComposeExec (the same global
// and exec options and service) ends every process of the container whose
// environment holds the marker: SIGTERM, then SIGKILL to what is left after
// two seconds. It needs sh, grep, kill and sleep in the container.
std::vector<std::string> MarkComposeExec(const std::vector<std::string>& args,
                                         const ComposeExecWords& words, std::string_view id);
std::vector<std::string> StopComposeExec(const std::vector<std::string>& args,
                                         const ComposeExecWords& words, std::string_view id);

// The environment of a "docker compose" child that inherits the caller's:
// every NAME=value of environment except Compose's own settings (COMPOSE_*:
// the project, files, environment file and profiles are all given on the
// command line) and every variable that a "--env-file" of args assigns, since
// Compose would otherwise prefer the caller's value over the file's. An
// environment file that cannot be read takes nothing more away.
std::vector<std::string> ComposeEnvironment(const char* const* environment,
                                            const std::vector<std::string>& args);

}  // namespace krv::compose
