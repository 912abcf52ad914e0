#pragma once
// Host files of a restore: where each archived entry goes on this host, the
// replacement of one file through a temporary beside it, and free space.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup/stream.h"
#include "backuparchive/manifest.h"
#include "base/error.h"
#include "base/random.h"
#include "config/installation.h"

namespace krv::restore {

// One archived entry as measured by the archive's preflight.
using EntryMeta = backuparchive::ArchiveEntryMetadata;

// Delivers a payload in pieces; a result of 0 marks its end.
using PayloadReader = backup::ByteSource;

// The largest file payload a restore accepts (128 GiB).
inline constexpr std::int64_t kMaxFilePayload = 128LL * 1024 * 1024 * 1024;

// The host path an archived file entry replaces (external kinds go through
// ResolveExternalTarget).
base::Result<std::string> ResolveFileTarget(const config::Installation& installation,
                                            const EntryMeta& entry);
// The declared secret or authentication file an external entry replaces.
base::Result<std::string> ResolveExternalTarget(const config::Installation& installation,
                                                const EntryMeta& entry);

// Identity of a file on this host.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a replacement did: whether the target existed before and the identity
// of the file now under its name.
struct Replacement {
  bool Existed = false;
  FileIdentity Now;
};

// Test seam: runs after the temporary is complete and before the target is
// checked again and renamed over.
using BeforeRename = std::function<void()>;

// Replaces target with the bytes of payload (exactly size of them) and the
// permission bits mode, through a temporary ".krv-restore-<16 hex>.tmp" in the
// target's directory. No link is followed, a hard-linked or non-regular target
// is refused, the owner and group of the old file (or else of the directory)
// are kept, and a target that changes before the rename is not replaced.
// ErrPayloadInvalid() when the payload is not exactly size bytes; every other
// failure is the safe file system's error.
base::Result<Replacement> ReplaceRestoreFile(const std::string& target, PayloadReader& payload,
                                             std::int64_t size, std::uint32_t mode,
                                             base::RandomSource& random,
                                             const BeforeRename& before_rename = {});

// "restore file payload is invalid"
const base::Error& ErrPayloadInvalid();

// Restores one file entry to its resolved target: the size must be within
// 0 .. 128 GiB ("restore file size is invalid"), a short or long payload is
// "restore file payload is invalid", any other failure "restore file could
// not be replaced safely".
base::Result<Replacement> RestoreFilePayload(const std::string& target, const EntryMeta& entry,
                                             PayloadReader& payload, base::RandomSource& random);

// Removes the regular file at path when it still has the given identity; a
// file already gone counts as removed.
base::Status RemoveIfIdentity(const std::string& path, const FileIdentity& identity);

// Bytes available to unprivileged users on the file system holding path.
base::Result<std::uint64_t> FreeBytes(const std::string& path);

}  // namespace krv::restore
