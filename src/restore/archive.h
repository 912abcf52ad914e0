#pragma once
// The archive preflight and staging seam of a restore.
#include <memory>

#include "restore/restore.h"

namespace krv::restore {

// Reads and verifies the archive completely and holds it open.
base::Result<std::unique_ptr<VerifiedArchive>> Preflight(const base::Context& ctx,
                                                         const config::Installation& installation,
                                                         const PreflightRequest& request);

}  // namespace krv::restore
