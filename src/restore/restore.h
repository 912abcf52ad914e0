#pragma once
// Restoring an installation from a verified backup archive as one
// transaction: a recovery checkpoint of the current state is taken and staged
// before anything changes, and a failure after the first change puts the
// checkpoint back, restarts what was running and verifies the result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authconfig/projection_transaction.h"
#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "lifecycle/lock.h"
#include "restore/files.h"
#include "zip/progress.h"

#include <nlohmann/json.hpp>

namespace krv::restore {

// "restore requires --yes" (exit code 2).
const base::Error& ErrRestoreRequiresYes();

// A staged private copy of a verified archive.
class StagedArchive {
 public:
  virtual ~StagedArchive() = default;
  // Opens one member of the copy for reading.
  virtual base::Result<std::unique_ptr<PayloadReader>> OpenMember(const std::string& path) = 0;
  // Destroys the copy; "destroy private restore staging archive" on failure.
  virtual base::Status Close() = 0;
};

// An archive that passed preflight and is held open.
class VerifiedArchive {
 public:
  virtual ~VerifiedArchive() = default;
  // Every archived entry as measured, in manifest (path) order.
  virtual const std::vector<EntryMeta>& Entries() const = 0;
  virtual const std::vector<backup::VolumeMetadata>& Volumes() const = 0;
  virtual std::uint64_t RequiredBytes() const = 0;
  // The lowercase hex SHA-256 of the whole archive as preflight verified it.
  virtual std::string Digest() const = 0;
  virtual std::string StagingRoot() const = 0;
  virtual base::Result<std::unique_ptr<StagedArchive>> Stage(const base::Context& ctx) = 0;
  // Stages this archive and other into one private root at the same time.
  // On a failure nothing stays staged, and this archive's error comes first.
  virtual base::Result<std::pair<std::unique_ptr<StagedArchive>, std::unique_ptr<StagedArchive>>>
  StageWith(const base::Context& ctx, VerifiedArchive& other) = 0;
  virtual void CloseArchive() = 0;
};

struct PreflightRequest {
  std::string Archive;
  bool Confirm = false;
  bool AllowExternalSecrets = false;
};

// One archived entry with the host path it replaces (files only).
struct ResolvedEntry {
  EntryMeta Entry;
  std::string Target;  // empty for volumes
};

// Files a restore created where none existed before, by identity.
struct CreatedFile {
  std::string Path;
  FileIdentity Identity;
};

using VerifyFunc =
    std::function<base::Status(const base::Context&, compose::Runner&, const config::Installation&)>;

// The injectable steps of a restore. All but beginAuthProjection and sleep
// are required.
struct Dependencies {
  std::function<base::Result<std::unique_ptr<VerifiedArchive>>(
      const base::Context&, const config::Installation&, const PreflightRequest&)>
      preflight;
  std::function<base::Result<backup::Result>(const base::Context&, const lifecycle::Transaction&,
                                             const config::Installation&,
                                             const backup::CreateRequest&)>
      checkpoint;
  std::function<base::Result<std::unique_ptr<VerifiedArchive>>(
      const base::Context&, const config::Installation&, const std::string& path)>
      prepareRecovery;
  std::function<base::Status()> requireAuthProjection;
  std::function<base::Result<std::unique_ptr<authconfig::CanonicalPublisher>>(
      const base::Context&, const config::Installation&)>
      beginAuthProjection;
  std::function<base::Status(const std::string& path)> cleanupCheckpoint;
  std::function<base::Result<lifecycle::Transaction>(const config::Installation&)>
      acquireTransaction;
  compose::Runner* runner = nullptr;  // plain docker argument vectors
  backup::Streamer* streamer = nullptr;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<base::Result<Replacement>(const base::Context&, const config::Installation&,
                                          const ResolvedEntry&, PayloadReader&)>
      restoreFile;
  std::function<base::Status(const base::Context&, const config::Installation&,
                             const backup::VolumeMetadata&, PayloadReader&)>
      restoreVolume;
  std::function<base::Status(const base::Context&, compose::Runner&, const config::Installation&)>
      resetAuthenticationState;
  std::map<std::string, VerifyFunc> verify;
  std::function<base::Result<std::uint64_t>(const std::string&)> freeBytes;
  // Loads the descriptor again after it was replaced.
  std::function<base::Result<config::Installation>(const std::string& path)> reload;
  backup::RestartOptions restart;
  // Displays the restore of the entries; empty shows nothing.
  zip::ProgressFactory progress;
  // Records durably, in the control directory, what a killed run leaves for
  // krv unlock to finish (see the transaction); a null record ends the
  // journal. Empty: nothing is recorded.
  std::function<base::Status(const std::string& control_directory, const nlohmann::json* record)>
      journal;
  // Refuses a candidate whose descriptor would move the installation's
  // derived paths, before the first replacement. Empty: not checked early.
  std::function<base::Status(const config::Installation&, StagedArchive&,
                             const std::vector<ResolvedEntry>&)>
      checkDescriptor;
  // Test seam: called after each durable step of the transaction.
  std::function<void(std::string_view step)> afterStep;
};

// Restore of the archive at path. Confirm is the --yes, drain the --drain.
base::Status Restore(const base::Context& ctx, const std::string& archive, bool confirm, bool drain,
                     const config::Installation& installation, const Dependencies& deps);

// Carried by the error of a rollback that completed and verified after some
// of its steps needed a second attempt.
struct VerifiedRecovery {};
bool IsVerifiedRecovery(const base::Error& error);

// Puts the staged checkpoint back (see the transaction).
base::Status Recover(const base::Context& ctx, StagedArchive* checkpoint, bool running,
                     authconfig::CanonicalPublisher* projection,
                     const config::Installation& installation,
                     const std::vector<ResolvedEntry>& checkpoint_entries,
                     const std::vector<backup::VolumeMetadata>& checkpoint_volumes,
                     const std::vector<CreatedFile>& created, const Dependencies& deps);

// Resolves the host target of every archived file entry.
base::Result<std::vector<ResolvedEntry>> ResolveTargets(const config::Installation& installation,
                                                        const std::vector<EntryMeta>& entries);

// The checkpoint path: CONTROL/restore-checkpoint-STAMP-RANDOM.zip.
base::Result<std::string> CheckpointPath(const config::Installation& installation,
                                         std::chrono::system_clock::time_point now,
                                         base::RandomSource& random);

// Removes the checkpoint as a private regular file; one already gone is removed.
base::Status DestroyCheckpoint(const std::string& path);

// Restores one file entry to its resolved target. auth.yaml and users.yaml of
// the authentication directory are replaced under the directory's writer
// lock, the last lock of the authentication lock order.
base::Result<Replacement> RestoreFile(const base::Context& ctx,
                                      const config::Installation& installation,
                                      const ResolvedEntry& resolved, PayloadReader& payload,
                                      base::RandomSource& random);

// The volume import and the authentication state reset, run through Docker.
base::Status RestoreVolume(const base::Context& ctx, backup::Streamer& streamer,
                           const backup::VolumeMetadata& volume, PayloadReader& tar);
base::Status ResetAuthenticationState(const base::Context& ctx, compose::Runner& runner,
                                      const config::Installation& installation);

// The four verifications of a restored installation.
base::Status VerifyHealth(const base::Context& ctx, compose::Runner& runner,
                          const config::Installation& installation,
                          const service::HealthOptions& health);
base::Status VerifyPi(const base::Context& ctx, compose::Runner& runner,
                      const config::Installation& installation);
base::Status VerifyWorkspace(const base::Context& ctx, compose::Runner& runner,
                             const config::Installation& installation);
base::Status VerifyDoctor(const base::Context& ctx, compose::Runner& runner,
                          const config::Installation& installation);

// Reopens core's admission gate through the bounded retry.
backup::RetryOutcome ReopenAdmissions(compose::Runner& compose_runner);

// The lowercase hex SHA-256 of a file's content.
base::Result<std::string> FileDigest(const std::string& path);

// The production descriptor check: the candidate's archived descriptor,
// loaded in place of the current one, must keep every derived path.
base::Status CheckCandidateDescriptor(const config::Installation& installation,
                                      StagedArchive& staged,
                                      const std::vector<ResolvedEntry>& entries);

// Decides a workspace-integrity reply.
base::Status CheckWorkspaceIntegrity(std::string_view reply);

// The volume import command and the authentication reset command.
std::vector<std::string> VolumeImportArgs(const std::string& docker_volume);
std::vector<std::string> AuthResetArgs();

}  // namespace krv::restore
