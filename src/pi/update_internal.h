#pragma once
// Steps shared by update, rollback, restart and recovery (not exported).
#include <string>
#include <string_view>

#include "pi/operations.h"

namespace krv::pi {

// The durable steps of one operation, each reported to the test seam once done.
struct Steps {
  const Deps& deps;
  base::Status WriteState(const std::string& path, State& state) const;
  base::Status Remove(const std::string& path) const;
  base::Status WriteOverride(const std::string& path, const std::string& image) const;
  base::Status Promote(const std::string& source, const std::string& target,
                       const std::string& expected) const;
  void Done(std::string_view step) const;
};

// "compose up --detach --wait ... core"; keep_image adds --no-build --pull never.
base::Status RecreateCore(const base::Context& ctx, compose::Runner& runner, bool keep_image);
// The running core with the rendered reference and configuration identity.
base::Result<Image> ProveCore(const base::Context& ctx, compose::Runner& runner);
base::Status PersistMaintenanceWithoutLiveCore(const base::Context& ctx, compose::Runner& runner);
base::Status VerifyCandidate(const base::Context& ctx, compose::Runner& runner,
                             const std::string& version, const Image& previous);
base::Status Restore(const base::Context& ctx, compose::Runner& runner, const Image& previous);
// With duty, lifts maintenance on a fresh context; a failure marks the outcome failed.
void ClearGate(compose::Runner& runner, bool duty, Outcome& outcome);
// Fills an empty restart path and checks the pair.
base::Status ResolveRestartPath(const std::string& update_path, std::string& restart_path);

}  // namespace krv::pi
