#pragma once

// Checking a Docker volume's tar stream (the volume member of a backup)
// while it streams: every name passes the strict archive member path rule,
// the root marker "./" is a directory, and there are no hard or symbolic
// links, devices or FIFOs. Parsing goes through libarchive, loaded on first
// use.

#include <cstddef>
#include <functional>
#include <span>

#include "base/error.h"

namespace krv::backuparchive {

// Pulls the next bytes of the stream into buffer; 0 at its end.
using StreamReadFunc = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// Reads tar headers until the end of the archive. Errors: "read volume
// archive: %w", "volume archive root marker is not a directory", "volume
// archive path is unsafe: %w", "volume archive contains a link entry %q",
// "volume archive contains a special entry %q", and "tar reader library is
// unavailable". Bytes after the end-of-archive marker are not read.
base::Status CheckVolumeTar(const StreamReadFunc& read);

}  // namespace krv::backuparchive
