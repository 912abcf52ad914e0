#pragma once

// The doctor report: read-only diagnostics of one installation, one check per
// line, each passed, failed, or skipped because a check it depends on failed.
// Nothing is written, started or stopped.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::doctor {

inline constexpr const char* kPassed = "passed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSkipped = "skipped";

struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;  // one line, redacted
  bool operator==(const Check&) const = default;
};

struct Report {
  bool OK = false;
  std::vector<Check> Checks;
};

struct HTTPProbeTarget {
  std::string Name;
  std::string Service;
  std::string URL;
};

class HTTPProbe {
 public:
  virtual ~HTTPProbe() = default;
  virtual base::Status Probe(const base::Context& ctx, const HTTPProbeTarget& target) = 0;
};

// Probes from inside the target's container (curl for core, wget for the
// front end), each bounded to 5 seconds. runner receives plain docker argument
// vectors; both must outlive the probe.
class ComposeHTTPProbe final : public HTTPProbe {
 public:
  ComposeHTTPProbe(const config::Installation& installation, compose::Runner& runner)
      : installation_(installation), runner_(runner) {}
  base::Status Probe(const base::Context& ctx, const HTTPProbeTarget& target) override;

 private:
  const config::Installation& installation_;
  compose::Runner& runner_;
};

// What the doctor needs of the container-local authentication diagnostics.
struct AuthDiagnosticsSummary {
  bool Ready = false;
  std::vector<std::string> Messages;  // every diagnostic message and field
};

// The checks that other subsystems provide. An unset member counts as a
// failing dependency of its check, never as a pass.
struct Deps {
  // The declared secret values, for redaction (read from the secret files).
  std::function<base::Result<std::vector<std::string>>(const config::Installation&)> SecretValues;
  // The generated model projection files that differ from the descriptor.
  std::function<base::Result<std::vector<std::string>>(const config::Installation&)>
      ModelProjectionDifferences;
  // Whether the runtime authentication projection is ready and current.
  std::function<base::Status(const config::Installation&)> RuntimeAuthProjectionReady;
  // The authentication diagnostics inside the running core (not interactive);
  // the runner takes plain docker argument vectors.
  std::function<base::Result<AuthDiagnosticsSummary>(
      const base::Context&, compose::Runner&, const config::Installation&)>
      AuthDiagnostics;
  // The Pi doctor over the running core; the runner expands a leading "compose".
  std::function<base::Status(const base::Context&, compose::Runner&)> PiDoctor;
  // Part of the Pi check: admissions closed with no operation running fail it.
  // Empty: not checked.
  std::function<base::Status(const base::Context&, compose::Runner&, const std::string&)>
      AdmissionsOpenWhenIdle;
};

// The production collaborators (see wiring.cc).
Deps DefaultDeps();

// Runs every check in order. runner receives plain docker argument vectors.
// Errors only for a missing runner ("doctor requires a Docker command runner")
// or probe ("doctor requires an HTTP probe"); every other failure is a check.
base::Result<Report> RunWithProbe(const base::Context& ctx, compose::Runner* runner,
                                  HTTPProbe* probe, const config::Installation& installation,
                                  const Deps& deps);

// RunWithProbe with the Compose HTTP probe and the default collaborators.
base::Result<Report> Run(const base::Context& ctx, compose::Runner& runner,
                         const config::Installation& installation);

// {"ok":...,"checks":[{"name","status","detail"}...]} on one line (no line feed).
std::string EncodeJSON(const Report& report);
// One line per check: "NAME: STATUS[ - DETAIL]".
std::string Human(const Report& report);

// An installation whose workspace registry reports the state "uninitialized"
// with 0 workspaces has never pulled a workspace: its registry and workflow
// checks cannot pass until `krv workspace pull` has run.
bool AwaitingFirstWorkspace(std::string_view state, std::int64_t workspaces);

// The checks that keep the report from passing, in report order: every check
// that did not pass, except the failed "workspace-registry" and "workflow"
// checks when awaiting_first_workspace is set. An empty report has no passing
// check, so it yields one failed "report" entry.
std::vector<Check> CountedFailures(const Report& report, bool awaiting_first_workspace);

// Checks the rendered configuration for the volumes and persistent mounts the
// installation's data lives on.
base::Status ValidateVolumes(std::string_view rendered);

// The read-only program that checks core's active workspace registry state.
extern const char* const kWorkspaceRegistryScript;

}  // namespace krv::doctor
