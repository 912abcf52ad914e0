#pragma once
// Creating a consistent backup archive of an installation: under the
// lifecycle lock the running stack is brought to rest (admission gate closed,
// sessions drained, services stopped), the archive is written beside an
// exclusively reserved output and copied into it, and the stack is started
// and the gate reopened again on every way out.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/quiesce.h"
#include "backuparchive/manifest.h"
#include "backup/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "lifecycle/lock.h"

#include <nlohmann/json.hpp>

namespace krv::backup {

// "--include-secrets requires --yes" (exit code 2).
const base::Error& ErrIncludeSecretsRequiresYes();

struct CreateRequest {
  std::string Output;  // empty: the default location under the home directory
  bool IncludeSecrets = false;
  bool Confirm = false;
  bool Drain = false;
  // Restore's recovery checkpoint: read once by restore's preflight right
  // after it is written, then removed. Its members are stored Deflate blocks,
  // so that writing and reading it cost little more than hashing the data,
  // and the writer leaves reading it back to that preflight, which runs the
  // same inspection before anything depends on the archive.
  bool Checkpoint = false;
};

struct Result {
  std::string Path;
  std::string Warning;
};

using ImageIdentity = backuparchive::ImageIdentity;
using VolumeMetadata = backuparchive::VolumeMetadata;

// The manifest's header as backup creation captures it; the archive writer
// adds the entries.
struct ManifestHeader {
  std::string InstallationID;
  std::chrono::system_clock::time_point CreatedAt;
  std::string SourceRevision;
  bool IncludesSecrets = false;
  std::string ComposeProject;
  std::vector<ImageIdentity> Images;
  std::vector<VolumeMetadata> Volumes;
};

// The exclusively created, still empty output file.
struct Reservation {
  std::string Path;
  base::UniqueFd File;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// What the archive writer is given.
struct ArchiveInputs {
  std::string OutputPath;
  backup::Reservation* Reservation = nullptr;
  std::vector<std::string> SecretFiles;
  CreateRequest Request;
  std::vector<std::string> AuthenticationFiles;
  ManifestHeader Manifest;
  backup::Streamer* Streamer = nullptr;
  // Copies the finished temporary archive into the reservation.
  std::function<base::Status(backup::Reservation&, const std::string& temporary)> Publish;
};

// The injectable steps of creation. All are required.
struct Dependencies {
  compose::Runner* runner = nullptr;  // plain docker argument vectors
  Streamer* streamer = nullptr;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::optional<std::string>()> home;
  std::function<base::Result<std::string>(const base::Context&, const config::Installation&)>
      sourceRevision;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<base::Result<Reservation>(const std::string& path, bool secret_bearing)> reserve;
  std::function<base::Status(Reservation&, const std::string& temporary)> publish;
  // Writes and publishes the archive.
  std::function<base::Status(const base::Context&, const config::Installation&, ArchiveInputs&)>
      writeArchive;
  // The authentication files that belong to a backup.
  std::function<base::Result<std::vector<std::string>>(const config::Installation&)>
      authenticationFiles;
  // Acquires the lifecycle transaction.
  std::function<base::Result<lifecycle::Transaction>(const config::Installation&)> acquire;
  RestartOptions restart;
  // Records durably, in the control directory, what a run killed from now on
  // leaves behind (the reserved output and its temporaries, whether it closed
  // the gate and stopped the services); a null record ends the journal.
  // Empty: nothing is recorded.
  std::function<base::Status(const std::string& control_directory, const nlohmann::json* record)>
      journal;
  // Working directory for a relative --output.
  std::function<base::Result<std::string>()> getcwd;
};

// The required logical volumes of a profile, in archive order.
std::vector<std::string> RequiredVolumes(const std::string& profile);

// The base name of the descriptor's directory; "installation ID is invalid".
base::Result<std::string> InstallationID(const config::Installation& installation);

// Refuses inline secret values in the environment file.
base::Status RejectInlineSecrets(std::string_view environment_text);

// The rendered Compose configuration parts that backup and restore read.
struct RenderedConfig {
  std::map<std::string, std::string> Volumes;  // logical name -> Docker name
  struct Service {
    std::string Image;
    std::string ContainerName;
  };
  std::map<std::string, Service> Services;
};
base::Result<RenderedConfig> RenderConfig(const base::Context& ctx, compose::Runner& runner);
base::Result<RenderedConfig> ParseRenderedConfig(std::string_view text);
// `volume inspect` of the required volumes, as metadata in required order.
base::Result<std::vector<VolumeMetadata>> InspectVolumes(const base::Context& ctx,
                                                         compose::Runner& runner,
                                                         const config::Installation& installation,
                                                         const RenderedConfig& rendered);
base::Result<std::vector<VolumeMetadata>> ParseVolumeInspect(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& required);
// The image ID Compose reports for one service; empty without rows.
base::Result<std::string> ParseImageRows(std::string_view text, const std::string& service,
                                         const std::string& container_name);

// The output path of a request (absolute, cleaned).
base::Result<std::string> OutputPath(const CreateRequest& request, const std::string& id,
                                     const std::string& revision,
                                     std::chrono::system_clock::time_point now,
                                     const Dependencies& deps);

// Exclusive reservation and publication of the output file.
base::Result<Reservation> ReserveOutput(const std::string& path, bool secret_bearing);
base::Status PublishReserved(Reservation& reservation, const std::string& temporary);
// Closes the reservation and removes its path when it still names the reserved file.
void RemoveIfOwned(Reservation& reservation);

// `git -c safe.directory=DIR -C DIR rev-parse HEAD` in the project directory.
base::Result<std::string> GitRevision(const base::Context& ctx,
                                      const config::Installation& installation);

// Create under a newly acquired lifecycle lock.
base::Result<Result> Create(const base::Context& ctx, const config::Installation& installation,
                            const CreateRequest& request, const Dependencies& deps);
// The transaction under a lock the caller already holds (the restore checkpoint).
base::Result<Result> CreateLocked(const base::Context& ctx, const lifecycle::Transaction& transaction,
                                  const config::Installation& installation,
                                  const CreateRequest& request, const Dependencies& deps);

}  // namespace krv::backup
