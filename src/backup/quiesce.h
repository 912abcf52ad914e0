#pragma once
// The steps that backup and restore share to bring a running installation to
// rest and back: the Docker error form, the service state inspection, the
// maintenance gate, the session drain, the restart sequence and the bounded
// cleanup retry.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "service/service.h"

namespace krv::backup {

// "active sessions require --drain before backup" (exit code 2).
const base::Error& ErrActiveSessionsRequireDrain();

// The error of a failed Docker call: "%s: Docker exited with status %d" for a
// non-zero exit, "%s: %w" for a runner error, else "%s failed". Docker's own
// output never becomes part of the message.
base::Error DockerError(std::string_view operation, const compose::Outcome& outcome);

// Runs args through runner; DockerError(operation) when it fails.
base::Result<compose::Result> RunDocker(const base::Context& ctx, compose::Runner& runner,
                                        std::string_view operation,
                                        const std::vector<std::string>& args);

// A JSON array, a sequence of JSON objects, or nothing (empty or null).
base::Result<std::vector<nlohmann::json>> ParseJSONRows(std::string_view text);

// Whether any service runs, from `ps --all --format json` output. Every state
// must be running, exited or dead; running services without core are refused.
base::Result<bool> ParseRunningState(std::string_view ps_json);

// Runs `compose ps --all --format json` through an installation runner and
// decides as ParseRunningState does.
base::Result<bool> InspectRunning(const base::Context& ctx, compose::Runner& runner);

// Whether the admission gate is already closed (read before closing it, so
// that a gate another operation left closed is not reopened by this one).
base::Result<bool> GateAlreadyClosed(const base::Context& ctx, compose::Runner& runner);

// Polls session-inventory (once a second, up to 300 polls) until no session is
// active. Without drain an active session fails at once.
base::Status DrainSessions(const base::Context& ctx, compose::Runner& runner,
                           const std::string& scope, bool drain,
                           const std::function<void(std::chrono::seconds)>& sleep);

// What the restart sequence needs besides the runner.
struct RestartOptions {
  base::RandomSource* random = nullptr;  // projection candidate names
  service::HealthOptions health;
  // Regenerates the model projections; empty: the modelprojection module.
  std::function<base::Status(const config::Installation&)> regenerate;
};

// Regenerates the model projections, runs `compose start` and waits for
// health. plain receives full docker argument vectors.
base::Status Restart(const base::Context& ctx, compose::Runner& plain,
                     const config::Installation& installation, const RestartOptions& options);

// The outcome of a bounded retry: the joined errors of every failed attempt,
// and whether the last attempt succeeded.
struct RetryOutcome {
  std::optional<base::Error> error;
  bool succeeded = false;
};

// Runs action on a fresh context limited to 300 seconds; when it fails, once
// more the same way. A failure repaired by the second attempt is still reported.
RetryOutcome BoundedRetry(const std::function<base::Status(const base::Context&)>& action);

}  // namespace krv::backup
