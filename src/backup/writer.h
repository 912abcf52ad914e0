#pragma once
// Backup creation's side of the archive writer: the manifest record from the
// captured header and the written entries, and the writer's inputs.
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backupwriter/writer.h"
#include "zip/progress.h"

namespace krv::backup {

// The manifest header of a backup: schema 1 and the captured header, no entries yet.
backuparchive::Manifest BuildManifest(const ManifestHeader& header);

// Writes the archive through the ZIP writer, checked against the limits and
// rules of restore's reader, and publishes it into the reservation. progress
// may be null.
base::Status WriteArchive(const base::Context& ctx, const config::Installation& installation,
                          ArchiveInputs& inputs, zip::Progress* progress);

}  // namespace krv::backup
