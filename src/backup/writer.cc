#include "backup/writer.h"

#include "backuparchive/volume_tar.h"
#include "backupwriter/tar_check.h"

namespace krv::backup {
namespace {

// Volume exports through the streamer: no standard input, the output handed on.
class ExportRunner final : public backupwriter::StreamRunner {
 public:
  explicit ExportRunner(Streamer& streamer) : streamer_(streamer) {}
  compose::Outcome Stream(const base::Context& ctx, const std::vector<std::string>& args,
                          const backupwriter::StreamOutput& out) override {
    return streamer_.Stream(ctx, args, nullptr, out);
  }

 private:
  Streamer& streamer_;
};

}  // namespace

backuparchive::Manifest BuildManifest(const ManifestHeader& header,
                                      const std::vector<backupwriter::Entry>& entries) {
  backuparchive::Manifest m;
  m.SchemaVersion = 1;
  m.InstallationID = header.InstallationID;
  m.CreatedAt = backuparchive::Timestamp::FromTimePoint(header.CreatedAt);
  m.SourceRevision = header.SourceRevision;
  m.IncludesSecrets = header.IncludesSecrets;
  m.ComposeProject = header.ComposeProject;
  m.Images = header.Images;
  m.Volumes = header.Volumes;
  for (const backupwriter::Entry& e : entries) {
    m.Entries.push_back(backuparchive::Entry{e.Path, e.Kind, e.Owner, e.LogicalName, e.SourcePath,
                                             e.SHA256, e.Size, e.Mode, e.Archived, e.Sensitive});
  }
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
  for (const VolumeMetadata& v : inputs.Manifest.Volumes) in.Volumes.push_back({v.LogicalName, v.Name});
  in.Runner = &exports;
  const ManifestHeader header = inputs.Manifest;
  in.ManifestJSON = [header](const std::vector<backupwriter::Entry>& entries) {
    return BuildManifest(header, entries).JSON();
  };
  Reservation* reservation = inputs.Reservation;
  auto publish = inputs.Publish;
  in.Publish = [reservation, publish](const std::string& temporary) {
    return publish(*reservation, temporary);
  };
  in.CheckMemberPath = [](std::string_view path) -> base::Status {
    auto checked = backuparchive::validateArchiveMemberPath(path);
    if (!checked) return base::Fail(checked.error());
    return {};
  };
  in.NewTarCheck = [] {
    return backupwriter::NewPullTarCheck([](const backupwriter::PullRead& read) {
      return backuparchive::CheckVolumeTar(read);
    });
  };
  in.Random = &random;
  in.ModifiedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      header.CreatedAt.time_since_epoch())
                      .count();
  in.Progress = progress;
  return backupwriter::WriteArchive(ctx, in);
}

}  // namespace krv::backup
