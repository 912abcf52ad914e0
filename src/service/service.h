#pragma once

// Starting the installation's stack and waiting until every application
// service reports healthy.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::service {

// Payload of the health time-out error; its message is
// "service health timed out waiting for %s (last state: %s)".
struct HealthFailure {
  std::string Service;
  std::string State;
  std::string Message() const;
};

// Timing of the health wait. The defaults are the production values.
struct HealthOptions {
  std::chrono::steady_clock::duration Deadline = std::chrono::seconds(300);
  std::chrono::steady_clock::duration PollInterval = std::chrono::seconds(1);
  base::Clock* Clock = nullptr;  // sleeps between polls; nullptr: the system clock
  // Told which service is not healthy yet, with the time waited and the limit,
  // when that changes and every ten seconds; empty: nobody is told.
  std::function<void(const std::string&)> Progress = {};
};

// Collaborators of Start, replaceable in tests.
struct StartDeps {
  base::RandomSource* Random = nullptr;  // projection candidate names; nullptr: the system source
  HealthOptions Health;
  // Runtime authentication projection check; empty: the authentication module's check.
  std::function<base::Status(const config::Installation&)> AuthReady;
  // Told when each phase (build, start, health wait) begins; empty: nobody is told.
  std::function<void(const std::string&)> Progress = {};
};

// Requires the runtime authentication projection, regenerates the model
// projections, optionally builds the images, starts the stack and waits for
// health. The runner receives full docker argument vectors (the installation's
// ComposeArgs prefix is added here), so it must not expand "compose" again.
base::Status Start(const base::Context& ctx, compose::Runner* runner, bool build,
                   const config::Installation& installation, const StartDeps& deps = {});

// Polls `compose ps --all --format json` until the required services are
// healthy; a HealthFailure error when the deadline passes or ctx ends.
base::Status WaitForHealthy(const base::Context& ctx, compose::Runner& runner,
                            const config::Installation& installation,
                            const HealthOptions& options = {});

// No error when every required service is healthy in the ps output, else
// "%s is not healthy (%s)" or the parse error.
base::Status Healthy(std::string_view ps_json);
// Whether core is listed with state running (any letter case).
base::Result<bool> CoreRunning(std::string_view ps_json);
// Whether core is listed as running and healthy (any letter case).
base::Result<bool> CoreHealthy(std::string_view ps_json);

namespace detail {

// One element of the Compose ps JSON output.
struct ServiceStatus {
  std::string ID;
  std::string Name;
  std::string Service;
  std::string State;
  std::string Health;
  std::string ExitCode;  // the raw JSON text of ExitCode; empty when absent
  // A one-off "compose run" container, listed under its service's name but not
  // the service's own container.
  bool OneOff = false;
};

// The first unhealthy required service and its state.
struct Unhealthy {
  std::string Service;
  std::string State;
};

// A JSON array of statuses, or a sequence of JSON objects (one per line).
// Error: "Compose returned invalid service status".
base::Result<std::vector<ServiceStatus>> parseStatuses(std::string_view text);
// The same forms, and also empty output or an empty array (no containers).
base::Result<std::vector<ServiceStatus>> parseContainerList(std::string_view text);
// nullopt when all required services are healthy.
std::optional<Unhealthy> healthy(const std::vector<ServiceStatus>& statuses);
// Whether the raw JSON exit code is the integer 0 or a string holding 0.
bool exitCodeZero(std::string_view raw);
// Runs the installation's Compose prefix plus args; a non-zero exit becomes
// "Docker exited with status %d", with the end of Docker's own standard error
// as a hint.
base::Status runCompose(const base::Context& ctx, compose::Runner& runner,
                        const config::Installation& installation,
                        const std::vector<std::string>& args);

}  // namespace detail

}  // namespace krv::service
