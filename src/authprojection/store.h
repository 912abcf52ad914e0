#pragma once

// Checked primitives of the projection store, shared by inspection and the
// transactions. Every function works relative to an open directory
// descriptor, never follows a link, bounds what it reads, and fails with
// ErrIntegrity().

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "authprojection/format.h"
#include "authprojection/projection.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace krv::authprojection::store {

using base::UniqueFd;

inline constexpr std::string_view kCurrent = "CURRENT";
inline constexpr std::string_view kGenerations = "generations";
inline constexpr std::string_view kAuthFile = "auth.yaml";
inline constexpr std::string_view kUsersFile = "users.yaml";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::size_t kMaxDirectoryNames = 16;

// Called after every durable step; may be empty.
using StepHook = std::function<void(std::string_view step)>;

// The projection owner and group, and mode bits (mask 07777) exactly 0700.
bool IsProjectionDirectory(const struct stat& st, const Spec& spec);
// Regular, one link, the projection owner and group, mode 0600.
bool IsProjectionFile(const struct stat& st, const Spec& spec);
// Device, inode, mode, links, owner, group, size, modification and change time.
bool SameStat(const struct stat& a, const struct stat& b);

// ".current-<32 hex>.tmp" and its transaction.
bool IsSelectorTemporary(std::string_view name, std::string* transaction = nullptr);
std::string SelectorTemporary(std::string_view transaction);
// ".stage-<transaction>-<generation>".
std::string StageName(std::string_view transaction, std::string_view generation);
bool IsStageOf(std::string_view name, std::string_view transaction);

base::Result<UniqueFd> OpenRoot(const Spec& spec);
base::Result<UniqueFd> OpenDirectoryAt(int dir, std::string_view name, const Spec& spec);
// The names in dir ("." and ".." skipped); more than 16, an empty or a
// repeated name fails.
base::Result<std::vector<std::string>> ScanDirectoryNames(int dir, const Spec& spec);
base::Result<std::string> ReadRegularAt(int dir, std::string_view name, const Spec& spec,
                                        std::int64_t limit);
base::Status WriteRegularAt(int dir, std::string_view name, const Spec& spec,
                            std::string_view contents, const StepHook& hook);
base::Status SyncDirectory(int dir, std::string_view step, const StepHook& hook);

// Makes dir/name a projection directory (mode 0700, the projection owner) and
// syncs it and dir.
base::Result<UniqueFd> MakeDirectoryAt(int dir, std::string_view name, const Spec& spec,
                                       const StepHook& hook);

// True when name does not exist in dir (no error); other lookup failures fail.
base::Result<bool> MissingAt(int dir, std::string_view name);

base::Result<Selector> ReadSelector(int root, const Spec& spec);
// Writes .current-<transaction>.tmp, renames it onto CURRENT, syncs the root.
base::Status WriteSelector(int root, const Spec& spec, const Selector& selector,
                           const StepHook& hook);
// Reads and verifies generations/<generation>.
base::Result<Snapshot> ReadGeneration(int root, const Spec& spec, std::string_view generation);

// How strictly a directory is proven to be the store's own before removal.
enum class Ownership {
  // Projection directories and projection files only.
  kProjection,
  // Also what a crash can leave half-made: owned by the projection owner or the
  // effective user, any mode, single-linked files.
  kLeftover,
};

// Removes dir/name holding at most auth.yaml, users.yaml and manifest.json,
// then syncs dir.
base::Status RemoveConfinedDirectory(int dir, std::string_view name, const Spec& spec,
                                     Ownership ownership, const StepHook& hook);
// Removes a leftover selector temporary in root: a single-linked regular file
// of at most 4096 bytes owned by the projection owner or the effective user. A
// temporary that decodes must name its own transaction.
base::Status RemoveSelectorTemporary(int root, std::string_view name, const Spec& spec,
                                     const StepHook& hook);

}  // namespace krv::authprojection::store
