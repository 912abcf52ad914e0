#pragma once

// Restore trusts nothing in an archive until it has read it completely:
// Preflight bounds, hashes and inspects the archive, matches the manifest to
// the members, checks the host, and keeps the file open; staging then copies
// exactly those verified bytes into a private directory under the
// installation's control directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "backuparchive/manifest.h"
#include "backuparchive/zip_reader.h"
#include "config/installation.h"
#include "safeio/fd.h"
#include "safeio/private_dir.h"
#include "zip/progress.h"

namespace krv::backuparchive {

// Reader limits; a zero field takes its default. Archives this tool writes
// stay within the defaults.
inline constexpr std::int64_t kDefaultMaxMembers = 10000;
inline constexpr std::uint64_t kDefaultMaxArchiveBytes = 32ULL << 30;        // 32 GiB
inline constexpr std::uint64_t kDefaultMaxUncompressedBytes = 128ULL << 30;  // 128 GiB
inline constexpr std::uint64_t kDefaultMaxCompressionRatio = 100;

struct PreflightLimits {
  std::int64_t MaxMembers = 0;
  std::uint64_t MaxArchiveBytes = 0;
  std::uint64_t MaxUncompressedBytes = 0;
  std::uint64_t MaxCompressionRatio = 0;
};

struct PreflightRequest {
  std::string Archive;
  bool Confirm = false;
  bool AllowExternalSecrets = false;
  PreflightLimits Limits;
  // Displays the long passes over the archive, here and when it is staged.
  zip::ProgressFactory Progress;
};

// Available bytes of the file system holding path.
using FreeSpaceFunc = std::function<base::Result<std::uint64_t>(const std::string& path)>;
// Checks every non-volume entry's target on this host.
using TargetValidator =
    std::function<base::Status(const config::Installation&, const Manifest&)>;
// Compare the manifest's volumes and images with the current installation (Docker).
using VolumeValidator =
    std::function<base::Status(const base::Context&, const config::Installation&, const Manifest&)>;
using ImageValidator = VolumeValidator;

struct PreflightDependencies {
  FreeSpaceFunc FreeSpace;
  TargetValidator Targets;
  VolumeValidator Volumes;
  ImageValidator Images;
};

namespace detail {
struct VerifiedArchive;
}
class StagingRootLease;
class StagedArchive;

// The outcome of a successful preflight. Holds the verified archive open
// until CloseArchive or destruction. Move-only.
class PreflightResult {
 public:
  PreflightResult();
  ~PreflightResult();
  PreflightResult(PreflightResult&&) noexcept;
  PreflightResult& operator=(PreflightResult&&) noexcept;

  std::string ArchivePath;        // absolute, cleaned
  std::uint64_t ArchiveSize = 0;  // bytes
  std::uint64_t RequiredBytes = 0;  // sum of the archived entries' sizes
  backuparchive::Manifest Manifest;
  std::vector<ArchiveEntryMetadata> Entries;  // archived entries, manifest order

  // CONTROL/restore-staging; empty on a result that did not come from Preflight.
  const std::string& StagingRoot() const { return staging_root_; }
  const FreeSpaceFunc& FreeSpace() const { return free_space_; }
  // Closes the retained archive; nothing else.
  void CloseArchive();
  // The "sha256:HEX" digest of the whole archive as verified; empty on a
  // result that did not come from Preflight.
  std::string Digest() const;

 private:
  friend base::Result<PreflightResult> Preflight(const base::Context&, const PreflightDependencies&,
                                                 const config::Installation&, const PreflightRequest&);
  friend base::Result<StagedArchive> stageArchive(const base::Context&, PreflightResult&,
                                                  std::shared_ptr<StagingRootLease>,
                                                  base::RandomSource*);
  friend base::Result<std::pair<StagedArchive, StagedArchive>> stageArchives(const base::Context&,
                                                                             PreflightResult&,
                                                                             PreflightResult&);
  std::unique_ptr<detail::VerifiedArchive> archive_;
  std::string staging_root_;
  FreeSpaceFunc free_space_;
  zip::ProgressFactory progress_;
};

base::Result<PreflightResult> Preflight(const base::Context& ctx, const PreflightDependencies& deps,
                                        const config::Installation& installation,
                                        const PreflightRequest& request);

// Shared ownership of the open private staging root. The handle is closed
// when the last reference is released.
class StagingRootLease {
 public:
  StagingRootLease(std::string root, std::unique_ptr<safeio::PrivateDirectoryHandle> handle);
  base::Status Retain(const std::string& root);
  base::Status Release();
  // The handle; only valid while a reference is held.
  safeio::PrivateDirectoryHandle* Handle() { return handle_.get(); }
  const std::string& Root() const { return root_; }

 private:
  std::mutex mu_;
  std::string root_;
  std::unique_ptr<safeio::PrivateDirectoryHandle> handle_;
  int references_ = 1;
};

// A private copy of a verified archive: archive-<32 hex>.zip in the staging
// root, open and rewound. Close destroys it; destruction without Close does
// the same, ignoring errors. Move-only.
class StagedArchive {
 public:
  StagedArchive() = default;
  ~StagedArchive();
  StagedArchive(StagedArchive&&) noexcept;
  StagedArchive& operator=(StagedArchive&&) noexcept;

  // The open staged file (read and write); -1 after Close.
  int Fd() const { return file_.Get(); }
  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<StagingRootLease>& Lease() const { return lease_; }
  // Closes and removes the file and releases the lease. Errors are "destroy
  // private restore staging archive". A second call does nothing.
  base::Status Close();

 private:
  friend base::Result<StagedArchive> stageArchive(const base::Context&, PreflightResult&,
                                                  std::shared_ptr<StagingRootLease>,
                                                  base::RandomSource*);
  safeio::UniqueFd file_;
  std::shared_ptr<StagingRootLease> lease_;
  std::string name_;
  std::string path_;
  bool open_ = false;
};

// Revalidates the retained archive and copies it into the staging root
// (under lease when given, else a new lease on CONTROL/restore-staging).
// random supplies the file name (the system's source when null).
base::Result<StagedArchive> stageArchive(const base::Context& ctx, PreflightResult& result,
                                         std::shared_ptr<StagingRootLease> lease = nullptr,
                                         base::RandomSource* random = nullptr);
// Stages first and second into one staging root under one lease, each copy
// on a core of its own. A failure of either destroys whatever was staged and
// reports first's error before second's; only first's copy is displayed.
base::Result<std::pair<StagedArchive, StagedArchive>> stageArchives(const base::Context& ctx,
                                                                    PreflightResult& first,
                                                                    PreflightResult& second);

// The production target validator's parts that depend on restore: mapping an
// entry to the host path it replaces.
using TargetResolver = std::function<base::Result<std::string>(const config::Installation&,
                                                               const ArchiveEntryMetadata&)>;
struct TargetResolvers {
  TargetResolver File;      // restoreFileTarget
  TargetResolver External;  // restoreExternalTarget
};

// The target validator: every archived non-volume entry's target must
// resolve and be safe (canonical path, parent free of links and a directory,
// target absent or a regular file with exactly one link); every
// external-secret-reference must match the host file byte for byte.
base::Status ValidateRestoreTargets(const config::Installation& installation,
                                    const Manifest& manifest, const TargetResolvers& resolvers);

// Opens the member of a staged copy that holds entry. The reader streams the
// payload and, at its end, requires exactly the measured size and digest of
// entry ("backup archive changed after preflight" otherwise), so a restore
// writes payloads to disk while they are counted and hashed and never holds
// one whole. Errors before reading: "verified archive is missing %q" and
// "open verified archive member %q: %w".
base::Result<std::unique_ptr<MemberReader>> OpenVerifiedEntry(const ZipReader& zip,
                                                              const ArchiveEntryMetadata& entry);

// What an archive holds once its members were read and matched against its
// manifest: the checks of Preflight that need no host. Used by the writer to
// prove that an archive it wrote passes restore's reader.
struct InspectedArchive {
  backuparchive::Manifest Manifest;
  std::vector<ArchiveEntryMetadata> Entries;
  std::uint64_t RequiredBytes = 0;
};
base::Result<InspectedArchive> InspectArchive(const base::Context& ctx, int fd, std::uint64_t size,
                                              const PreflightLimits& limits = {});

}  // namespace krv::backuparchive
