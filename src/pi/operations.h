#pragma once
// The mutating Pi lifecycle operations: update (build or pinned pull) with
// automatic compensation, rollback, restart with the running image, and
// maintenance recovery. Each holds the Pi lifecycle lock for its whole run and
// records every step durably before taking it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "pi/state.h"
#include "pi/version.h"

namespace krv::pi {

// What the operations take from outside; tests replace the parts.
struct Deps {
  base::Clock* clock = nullptr;
  base::RandomSource* random = nullptr;
  std::function<base::Status(const std::string& path, State& state)> write_state;
  std::function<base::Status(const std::string& path)> remove_file;
  ReplaceFunc replace;
  // Called after every durable step that succeeded (state write, override
  // write, promotion, removal) with a short name of the step. Test seam.
  std::function<void(std::string_view step)> after_durable_step;
  // Told the phase of each update, restart or rollback state once it is
  // written; empty: nobody is told.
  std::function<void(std::string_view phase)> phase_reached = {};
};
Deps ProductionDeps(base::Clock& clock, base::RandomSource& random);

// A result together with the error, if any: failed operations still name the
// state file to consult.
struct Outcome {
  Result result;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

struct UpdateRequest {
  std::string UpdateStatePath;
  std::string RestartStatePath;  // empty: beside the update state
  std::string Version;           // empty: the newest stable release
  std::string Source;            // "build" or "pull"
  std::string Image;             // pull only: a sha256 digest reference
  bool Confirmed = false;
  bool Drain = false;
};

Outcome UpdateWithResolvedVersion(const base::Context& ctx, compose::Runner& runner,
                                  const std::string& package_name, RegistryClient* client,
                                  const UpdateRequest& request, const Deps& deps);
// The update with an already resolved version.
Outcome Update(const base::Context& ctx, compose::Runner& runner, const UpdateRequest& request,
               const Deps& deps);

Outcome Rollback(const base::Context& ctx, compose::Runner& runner,
                 const std::string& update_state_path, const std::string& restart_state_path,
                 bool confirmed, const Deps& deps);

// Restart with the running image; the result's StatePath is the restart state
// path and its Version the verified Pi version.
Outcome Restart(const base::Context& ctx, compose::Runner& runner,
                const std::string& restart_state_path, const std::string& update_state_path,
                bool confirmed, bool drain, const Deps& deps);

base::Status RecoverLifecycleMaintenance(const base::Context& ctx, compose::Runner& runner,
                                         const std::string& update_state_path,
                                         const std::string& restart_state_path, bool confirmed,
                                         const Deps& deps);

// --- helpers shared by the operations ---

// The familiar form of a pulled image reference pinned by a sha256 digest.
base::Result<std::string> CanonicalDigestReference(std::string_view reference);

base::Status ValidateRestartStatePaths(const std::string& restart_path,
                                       const std::string& update_path);
base::Status ValidateRestartRecoveryState(const State& state);
// Removes a finished restart's files; refuses while a restart is unfinished.
base::Status PrepareLifecycleMutation(const std::string& restart_path, const Deps& deps);

// The node script that writes core's durable maintenance marker while no core runs.
std::string_view MaintenanceMarkerScript();

}  // namespace krv::pi
