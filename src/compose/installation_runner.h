#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compose/runner.h"
#include "config/installation.h"

namespace krv::compose {

// Expands a leading "compose" argument into the installation's Compose prefix
// and forwards every call to an inner runner. Other argument vectors pass
// unchanged.
class InstallationRunner final : public Runner,
                                 public BoundedRunner,
                                 public BoundedStreamingRunner {
 public:
  // Builds the full Compose argument vector ("compose", global options, then
  // the given words) for the installation.
  using ComposeArgsFunc =
      std::function<std::vector<std::string>(const std::vector<std::string>& extra)>;

  // inner must outlive this runner.
  InstallationRunner(ComposeArgsFunc compose_args, std::string profile, Runner& inner);
  // Bound to an installation's Compose prefix and profile (the record is copied).
  InstallationRunner(const config::Installation& installation, Runner& inner);
  InstallationRunner(ComposeArgsFunc compose_args, std::string profile,
                     std::shared_ptr<Runner> inner);

  Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
              const std::optional<std::string>& stdin_data) override;
  Outcome RunBounded(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::optional<std::string>& stdin_data, CaptureLimits limits) override;
  Outcome RunBoundedStreaming(const base::Context& ctx, const std::vector<std::string>& args,
                              const std::optional<std::string>& stdin_data, CaptureLimits limits,
                              const Observer& observer) override;

  // The argument vector actually passed to the inner runner.
  std::vector<std::string> Expand(const std::vector<std::string>& args) const;

  // The session scope to ask the operator command for: "mine" for a local
  // installation, "all" otherwise.
  std::string SessionInventoryScope() const;

 private:
  ComposeArgsFunc compose_args_;
  std::string profile_;
  std::shared_ptr<Runner> owned_;
  Runner* inner_;
};

}  // namespace krv::compose
