#pragma once
// A restore's view of backup archives: the verified archive held open by the
// preflight, its private staged copies and their members, and the Docker
// checks that an archive matches the current installation.
#include <functional>
#include <memory>

#include "backuparchive/preflight.h"
#include "restore/restore.h"

namespace krv::restore {

using PreflightFunc = std::function<base::Result<std::unique_ptr<VerifiedArchive>>(
    const base::Context&, const config::Installation&, const PreflightRequest&)>;

// The archive preflight with this host's free space, target checks and the
// two Docker validators below; runner takes plain docker argument vectors.
// progress displays the passes over the archive and its staging.
PreflightFunc ProductionPreflight(compose::Runner& runner, zip::ProgressFactory progress = {});

// The manifest's volumes are the installation's own required volumes.
base::Status ValidateVolumes(const base::Context& ctx, compose::Runner& runner,
                             const config::Installation& installation,
                             const backuparchive::Manifest& manifest);
// Every image of the manifest is the one the current configuration names.
base::Status ValidateImages(const base::Context& ctx, compose::Runner& runner,
                            const config::Installation& installation,
                            const backuparchive::Manifest& manifest);

}  // namespace krv::restore
