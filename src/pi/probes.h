#pragma once
// Probes of the running core and the client side of its maintenance admission
// gate. Probes never change anything; the gate functions change only the gate.
// Every call goes through the given runner's Run (an installation runner,
// possibly wrapped in a ComposeOverrideRunner) with no standard input.
//
// Used by the pi commands, the doctor report and backup/restore.
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"
#include "operatorcmd/operatorcmd.h"
#include "pi/errors.h"
#include "pi/state.h"

namespace krv::pi {

// The Pi version running in core ("pi --version", trimmed).
base::Result<std::string> Status(const base::Context& ctx, compose::Runner& runner);

struct ExpectedVersions {
  std::string Environment;  // PI_VERSION of core's environment
  std::string Label;        // the image's io.korvane.pi.version label
};
base::Result<ExpectedVersions> ExpectedVersionsOf(const base::Context& ctx,
                                                  compose::Runner& runner);

// The Pi preflight: rendered configuration, version contract, writable Pi
// home, readable credentials, core health, then the smoke test.
base::Status Doctor(const base::Context& ctx, compose::Runner& runner);
// The smoke test: the Pi version answers and pi-test reports ready.
base::Status Test(const base::Context& ctx, compose::Runner& runner);

// The core image of the rendered Compose configuration and the configuration
// identity (everything Compose would run except the images the lifecycle
// override sets).
base::Result<Image> RenderedCore(const base::Context& ctx, compose::Runner& runner);
// Decodes "compose config --format json" output into the rendered identity.
base::Result<Image> ParseRenderedConfiguration(std::string_view text);

// The running core container's image ID and persistence mounts, with reference.
base::Result<Image> RunningImage(const base::Context& ctx, compose::Runner& runner,
                                 const std::string& reference);
// Decodes "inspect --format {{json .Mounts}}" output into mounts (aliases for os).
base::Result<std::vector<Mount>> ParseMounts(std::string_view text, std::string_view os);

// --- maintenance gate -------------------------------------------------------

using MaintenanceState = operatorcmd::MaintenanceState;

base::Result<MaintenanceState> MaintenanceStatus(const base::Context& ctx,
                                                 compose::Runner& runner);

// Fails when core's admissions are closed while no live process holds the
// installation's lifecycle lock: nothing will reopen them by itself. The
// message names the command that does.
base::Status CheckAdmissionsOpenWhenIdle(const base::Context& ctx, compose::Runner& runner,
                                        const std::string& control_directory);
// Switches the gate and proves the wanted quiescent state.
base::Status SetMaintenance(const base::Context& ctx, compose::Runner& runner, bool active);
// Activates the gate unless it already is active, quiescent and durable.
base::Status EnsureMaintenance(const base::Context& ctx, compose::Runner& runner);

// Whether any agent session is active (not archived, not finalized or closed).
base::Result<bool> ActiveSessions(const base::Context& ctx, compose::Runner& runner);
// Checks once; with drain, up to 30 more checks one second apart (slept
// through clock). Still active: ErrDrainRequired().
base::Status WaitForInactiveSessions(const base::Context& ctx, compose::Runner& runner, bool drain,
                                     base::Clock& clock);
// True when no running core container exists.
base::Result<bool> CoreIsStopped(const base::Context& ctx, compose::Runner& runner);

// The session-inventory scope the runner asks for ("mine" or "all").
std::string SessionInventoryScope(compose::Runner& runner);

}  // namespace krv::pi
