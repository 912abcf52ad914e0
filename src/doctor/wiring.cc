// The production collaborators of the doctor report.
#include "authconfig/readiness.h"
#include "doctor/doctor.h"
#include "modelprojection/projection.h"
#include "output/sanitize.h"

namespace krv::doctor {

Deps DefaultDeps() {
  Deps deps;
  deps.SecretValues =
      [](const config::Installation& installation) -> base::Result<std::vector<std::string>> {
    auto files = installation.SecretFiles();
    if (!files) return base::Fail(files.error());
    return output::SecretValuesFromFiles(*files);
  };
  deps.ModelProjectionDifferences = [](const config::Installation& installation) {
    return modelprojection::Check(installation);
  };
  deps.RuntimeAuthProjectionReady = [](const config::Installation& installation) {
    return authconfig::RequireRuntimeAuthProjectionReady(installation);
  };
  // The container-local authentication diagnostics and the Pi doctor come
  // from the authentication and Pi modules; until they are part of this
  // build these checks fail rather than pass unproven. Once they are:
  //   AuthDiagnostics: authconfig::Check(ctx, &runner, installation,
  //       CheckOptions{.UseExec = true}) -> {Ready, every check's Message and Field}
  //   PiDoctor: pi::Doctor
  // (add krv_authconfig's diagnostics and krv_pi to this module's DEPS).
  deps.AuthDiagnostics = [](const base::Context&, compose::Runner&,
                            const config::Installation&) -> base::Result<AuthDiagnosticsSummary> {
    return base::Fail("authentication diagnostics are not available in this build");
  };
  deps.PiDoctor = [](const base::Context&, compose::Runner&) -> base::Status {
    return base::Fail("Pi doctor is not available in this build");
  };
  return deps;
}

}  // namespace krv::doctor
