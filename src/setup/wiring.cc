// The production collaborators of setup.

#include <unistd.h>

#include <ostream>

#include "auth/command.h"
#include "authconfig/projection_transaction.h"
#include "authconfig/readiness.h"
#include "authconfig/store.h"
#include "modelprojection/projection.h"
#include "service/service.h"
#include "setup/setup.h"

namespace krv::setup {

// Binds each Deps field to its production call. stdin_is_terminal, when given, replaces the isatty
// check that authentication uses to decide whether it is interactive.
Deps DefaultDeps(std::function<bool()> stdin_is_terminal) {
  Deps deps;
  // Authentication counts as configured exactly when authconfig::Load of the directory yields a
  // value.
  deps.auth_configured = [](const std::string& directory) {
    return authconfig::Load(directory).has_value();
  };
  deps.run_auth = [stdin_is_terminal](const base::Context& ctx, std::istream& in, std::ostream& err,
                     const config::Installation& installation, compose::Runner& runner,
                     const std::vector<std::string>& args) {
    // A stream with no buffer drops everything written to it, so the auth command's normal output
    // is lost while err stays visible; the secrets list given to it is empty.
    std::ostream discarded(nullptr);
    const std::vector<std::string> no_secrets;
    const auth::Request request{ctx,         command::Streams{in, discarded, err},
                                installation, &runner,
                                no_secrets,
                                stdin_is_terminal ? stdin_is_terminal()
                                                  : ::isatty(STDIN_FILENO) == 1};
    return auth::RunWithRunner(request, args);
  };
  deps.publish_auth = [](const base::Context& ctx,
                         const config::Installation& installation) -> base::Status {
    const authconfig::PublishResult published =
        authconfig::PublishProjectedCanonical(ctx, authconfig::TargetOf(installation));
    // Publishing must report no error, the state "ready" and Equal; after that, a separate
    // readiness check must also pass.
    if (published.Error || published.Status.State != "ready" || !published.Status.Equal) {
      return base::Fail("setup authentication runtime projection could not be published");
    }
    if (!authconfig::RequireRuntimeAuthProjectionReady(installation)) {
      return base::Fail("setup authentication runtime projection could not be verified");
    }
    return {};
  };
  deps.generate_projections = [](const config::Installation& installation) {
    // Projections are generated with system randomness.
    base::SystemRandom random;
    return modelprojection::Generate(installation, random);
  };
  deps.start = [](const base::Context& ctx, compose::Runner& runner, bool build,
                  const config::Installation& installation) {
    return service::Start(ctx, &runner, build, installation);
  };
  deps.doctor = [](const base::Context& ctx, compose::Runner& runner,
                   const config::Installation& installation) {
    return doctor::Run(ctx, runner, installation);
  };
  return deps;
}

}  // namespace krv::setup
