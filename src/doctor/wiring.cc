// The production collaborators of the doctor report.
#include "authconfig/diagnostics.h"
#include "authconfig/readiness.h"
#include "doctor/doctor.h"
#include "modelprojection/projection.h"
#include "output/sanitize.h"
#include "pi/probes.h"

namespace krv::doctor {

// Builds the production Deps for the doctor report. Each collaborator slot gets a lambda, or for
// AdmissionsOpenWhenIdle a plain function, that forwards to the authconfig, modelprojection,
// output or pi modules. The lambdas only adapt types: they pass errors on through base::Fail and
// reshape results into the doctor's own structures.
Deps DefaultDeps() {
  Deps deps;
  deps.SecretValues =
      [](const config::Installation& installation) -> base::Result<std::vector<std::string>> {
    auto files = installation.SecretFiles();
    // A failure to list the secret files is passed on as is, before any file is read.
    if (!files) return base::Fail(files.error());
    return output::SecretValuesFromFiles(*files);
  };
  deps.ModelProjectionDifferences = [](const config::Installation& installation) {
    return modelprojection::Check(installation);
  };
  deps.RuntimeAuthProjectionReady = [](const config::Installation& installation) {
    return authconfig::RequireRuntimeAuthProjectionReady(installation);
  };
  deps.AuthDiagnostics = [](const base::Context& ctx, compose::Runner& runner,
                            const config::Installation& installation)
      -> base::Result<AuthDiagnosticsSummary> {
    // The diagnostics add the installation's Compose prefix themselves, so
    // they take the plain docker runner.
    auto report = authconfig::Check(ctx, &runner, installation,
                                    authconfig::CheckOptions{.UseExec = true});
    if (!report) return base::Fail(report.error());
    AuthDiagnosticsSummary summary;
    summary.Ready = report->Ready;
    // Each diagnostic is flattened into the message list as its message, then its field when
    // present. A check with a field therefore adds two entries.
    for (const authconfig::AuthDiagnostic& check : report->Checks) {
      summary.Messages.push_back(check.Message);
      if (check.Field) summary.Messages.push_back(*check.Field);
    }
    return summary;
  };
  deps.PiDoctor = [](const base::Context& ctx, compose::Runner& runner) -> base::Status {
    return pi::Doctor(ctx, runner);
  };
  deps.AdmissionsOpenWhenIdle = pi::CheckAdmissionsOpenWhenIdle;
  return deps;
}

}  // namespace krv::doctor
