#pragma once
// The archive writer seam of backup creation.
#include <string>
#include <vector>

#include "backup/backup.h"

namespace krv::backup {

// Writes the archive beside the output and publishes it into the reservation.
base::Status WriteArchive(const base::Context& ctx, const config::Installation& installation,
                          ArchiveInputs& inputs);

// The authentication files that belong to a backup of the installation.
base::Result<std::vector<std::string>> AuthenticationFiles(const config::Installation& installation);

}  // namespace krv::backup
