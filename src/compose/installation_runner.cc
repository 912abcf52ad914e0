/*
 * Adapts an inner runner to one installation by rewriting each argument list whose first word is
 * "compose" before forwarding it. Expand hands the words after "compose" to a stored function
 * whose result replaces the whole list, and each run method passes that result on with the same
 * context and input. The bounded and streaming calls go through the package's free RunBounded and
 * RunBoundedStreaming helpers with the inner runner. The inner runner is either borrowed by
 * reference or shared, in which case this object holds a share of it.
 */
#include "compose/installation_runner.h"

#include <utility>

namespace krv::compose {

InstallationRunner::InstallationRunner(const config::Installation& installation, Runner& inner)
    : InstallationRunner(
          [installation](const std::vector<std::string>& extra) {
            return installation.ComposeArgs(extra);
          },
          installation.Profile, inner) {}

InstallationRunner::InstallationRunner(ComposeArgsFunc compose_args, std::string profile,
                                       Runner& inner)
    : compose_args_(std::move(compose_args)), profile_(std::move(profile)), inner_(&inner) {}

InstallationRunner::InstallationRunner(ComposeArgsFunc compose_args, std::string profile,
                                       std::shared_ptr<Runner> inner)
    : compose_args_(std::move(compose_args)),
      profile_(std::move(profile)),
      owned_(std::move(inner)),
      inner_(owned_.get()) {}

std::vector<std::string> InstallationRunner::Expand(const std::vector<std::string>& args) const {
  // Empty lists and lists starting with any other word pass through untouched; {"compose", "ps"}
  // becomes compose_args_({"ps"}), so a leading "compose" survives only if that function puts it
  // back.
  if (args.empty() || args.front() != "compose") return args;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return compose_args_(rest);
}

Outcome InstallationRunner::Run(const base::Context& ctx, const std::vector<std::string>& args,
                                const std::optional<std::string>& stdin_data) {
  return inner_->Run(ctx, Expand(args), stdin_data);
}

Outcome InstallationRunner::RunBounded(const base::Context& ctx,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::string>& stdin_data,
                                       CaptureLimits limits) {
  return compose::RunBounded(*inner_, ctx, Expand(args), stdin_data, limits.StdoutBytes,
                             limits.StderrBytes);
}

Outcome InstallationRunner::RunBoundedStreaming(const base::Context& ctx,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& stdin_data,
                                                CaptureLimits limits, const Observer& observer) {
  return compose::RunBoundedStreaming(*inner_, ctx, Expand(args), stdin_data, limits.StdoutBytes,
                                      limits.StderrBytes, observer);
}

std::string InstallationRunner::SessionInventoryScope() const {
  return profile_ == "local" ? "mine" : "all";
}

}  // namespace krv::compose
