/*
 * Turns a backup request into the ZIP writer's inputs and runs the writer. BuildManifest copies
 * the captured header into a schema-1 manifest with no entries. WriteArchive first checks that a
 * reservation, a streamer and a publish callback are present. It then wraps the streamer as the
 * writer's export runner and hands everything to backupwriter::WriteArchive, returning its status.
 */
#include "backup/writer.h"


namespace krv::backup {
namespace {

// Volume exports through the streamer: no standard input, the output handed on.
class ExportRunner final : public backupwriter::StreamRunner {
 public:
  // Holds only a reference, so the streamer must outlive the runner; in WriteArchive the runner is
  // a local of the call.
  explicit ExportRunner(Streamer& streamer) : streamer_(streamer) {}
  compose::Outcome Stream(const base::Context& ctx, const std::vector<std::string>& args,
                          const backupwriter::StreamOutput& out) override {
    return streamer_.Stream(ctx, args, nullptr, out);
  }

 private:
  Streamer& streamer_;
};

}  // namespace

backuparchive::Manifest BuildManifest(const ManifestHeader& header) {
  backuparchive::Manifest m;
  m.SchemaVersion = 1;
  m.InstallationID = header.InstallationID;
  m.CreatedAt = backuparchive::Timestamp::FromTimePoint(header.CreatedAt);
  m.SourceRevision = header.SourceRevision;
  m.IncludesSecrets = header.IncludesSecrets;
  m.ComposeProject = header.ComposeProject;
  m.Images = header.Images;
  m.Volumes = header.Volumes;
  return m;
}

base::Status WriteArchive(const base::Context& ctx, const config::Installation& installation,
                          ArchiveInputs& inputs, zip::Progress* progress) {
  if (inputs.Reservation == nullptr || inputs.Streamer == nullptr || !inputs.Publish) {
    return base::Fail("backup dependencies are incomplete");
  }
  ExportRunner exports(*inputs.Streamer);
  base::SystemRandom random;
  backupwriter::Inputs in;
  in.Installation = installation;
  in.OutputPath = inputs.OutputPath;
  in.ReservedOutput = backupwriter::FileIdentity{inputs.Reservation->Device, inputs.Reservation->Inode};
  in.SecretFiles = inputs.SecretFiles;
  in.IncludeSecrets = inputs.Request.IncludeSecrets;
  in.AuthenticationFiles = inputs.AuthenticationFiles;
  in.Runner = &exports;
  const ManifestHeader header = inputs.Manifest;
  in.Manifest = BuildManifest(header);
  Reservation* reservation = inputs.Reservation;
  auto publish = inputs.Publish;
  // The closure copies the reservation pointer and the callback, so the writer deals only in the
  // temporary path while publish still receives the reservation made for this output.
  in.Publish = [reservation, publish](const std::string& temporary) {
    return publish(*reservation, temporary);
  };
  in.Random = &random;
  // Whole seconds of the creation time since the system clock epoch; duration_cast truncates, so
  // 12.9 s after the epoch becomes 12.
  in.ModifiedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      header.CreatedAt.time_since_epoch())
                      .count();
  in.Progress = progress;
  // A checkpoint stores members uncompressed, at level 0, and skips reading the finished archive
  // back.
  if (inputs.Request.Checkpoint) {
    in.Compression.Level = 0;
    in.ReadBack = false;
  }
  return backupwriter::WriteArchive(ctx, in);
}

}  // namespace krv::backup
