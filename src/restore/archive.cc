/*
 * Connects the zip backup archive library to the restore's archive interfaces, and supplies the
 * Docker checks run during preflight. ProductionPreflight wires free space, restore targets,
 * volume and image checks into backuparchive::Preflight and wraps the result as a ZipVerified.
 * Staging that result yields ZipStaged copies, whose members are looked up by name and read
 * through MemberPayload. ValidateVolumes and ValidateImages both render the installation's compose
 * configuration first, then compare it with the archive's manifest.
 */
#include "restore/archive.h"

#include <algorithm>

#include "backuparchive/zip_reader.h"
#include "base/format.h"
#include "compose/installation_runner.h"

namespace krv::restore {
namespace {

// Adapts a zip member reader to PayloadReader by turning the raw buffer and size into a span. The
// byte count and any error come back unchanged.
class MemberPayload final : public PayloadReader {
 public:
  explicit MemberPayload(std::unique_ptr<backuparchive::MemberReader> member)
      : member_(std::move(member)) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return member_->Read(std::span<char>(buffer, size));
  }

 private:
  std::unique_ptr<backuparchive::MemberReader> member_;
};

// One staged private copy of a verified archive. size_ is the archive size recorded by the
// preflight and is passed to the zip reader.
class ZipStaged final : public StagedArchive {
 public:
  ZipStaged(backuparchive::StagedArchive staged, std::uint64_t size)
      : staged_(std::move(staged)), size_(size) {}
  base::Result<std::unique_ptr<PayloadReader>> OpenMember(const std::string& path) override {
    // The zip reader is opened on the staged descriptor on first use and then kept, so later
    // members reuse its parsed member list.
    if (!reader_) {
      auto reader = backuparchive::ZipReader::Open(
          staged_.Fd(), size_, static_cast<std::uint64_t>(backuparchive::kDefaultMaxMembers));
      if (!reader) return base::Fail(base::Wrap("read verified restore archive", reader.error()));
      reader_.emplace(std::move(*reader));
    }
    const auto& members = reader_->Members();
    // A linear search by exact name; if several members share a name, the first one is opened.
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const backuparchive::ZipMember& m) { return m.Name == path; });
    if (it == members.end()) return base::Fail(base::Sprintf("verified archive is missing %q", path));
    // The reader opens members by index, so the iterator's offset in Members() is converted to
    // that index.
    auto member = reader_->OpenMember(static_cast<std::size_t>(it - members.begin()));
    if (!member) {
      return base::Fail(base::Errorf("open verified archive member %q: %w", path, member.error()));
    }
    return std::unique_ptr<PayloadReader>(new MemberPayload(std::move(*member)));
  }
  base::Status Close() override {
    // The reader is dropped before the staged copy is closed, because it reads through the staged
    // descriptor.
    reader_.reset();
    return staged_.Close();
  }
  const backuparchive::StagedArchive& Staged() const { return staged_; }

 private:
  backuparchive::StagedArchive staged_;
  std::uint64_t size_;
  std::optional<backuparchive::ZipReader> reader_;
};

class ZipVerified final : public VerifiedArchive {
 public:
  explicit ZipVerified(backuparchive::PreflightResult result) : result_(std::move(result)) {}
  const std::vector<EntryMeta>& Entries() const override { return result_.Entries; }
  const std::vector<backup::VolumeMetadata>& Volumes() const override {
    return result_.Manifest.Volumes;
  }
  std::uint64_t RequiredBytes() const override { return result_.RequiredBytes; }
  std::string Digest() const override {
    // Only a "sha256:"-prefixed digest is returned, with the prefix removed (for example
    // "sha256:ab…" becomes "ab…"); any other form yields an empty string.
    const std::string digest = result_.Digest();
    return digest.starts_with("sha256:") ? digest.substr(7) : std::string();
  }
  std::string StagingRoot() const override { return result_.StagingRoot(); }
  base::Result<std::unique_ptr<StagedArchive>> Stage(const base::Context& ctx) override {
    auto staged = backuparchive::stageArchive(ctx, result_);
    if (!staged) return base::Fail(staged.error());
    // The staged copy takes this result's ArchiveSize so that its reader later covers the whole
    // archive.
    return std::unique_ptr<StagedArchive>(new ZipStaged(std::move(*staged), result_.ArchiveSize));
  }
  base::Result<std::pair<std::unique_ptr<StagedArchive>, std::unique_ptr<StagedArchive>>> StageWith(
      const base::Context& ctx, VerifiedArchive& other) override {
    // Joint staging works only when both archives are zip-backed; otherwise it fails without
    // staging either one.
    auto* zip = dynamic_cast<ZipVerified*>(&other);
    if (zip == nullptr) return base::Fail("private restore staging root is unavailable");
    auto staged = backuparchive::stageArchives(ctx, result_, zip->result_);
    if (!staged) return base::Fail(staged.error());
    // Each staged copy is paired with its own source archive's size, first this archive and then
    // other.
    return std::pair(std::unique_ptr<StagedArchive>(new ZipStaged(std::move(staged->first), result_.ArchiveSize)),
                     std::unique_ptr<StagedArchive>(
                         new ZipStaged(std::move(staged->second), zip->result_.ArchiveSize)));
  }
  void CloseArchive() override { result_.CloseArchive(); }

 private:
  backuparchive::PreflightResult result_;
};

}  // namespace

base::Status ValidateVolumes(const base::Context& ctx, compose::Runner& runner,
                             const config::Installation& installation,
                             const backuparchive::Manifest& manifest) {
  // Compares only the count with the profile's required volumes; matching of names is checked per
  // current volume below.
  if (manifest.Volumes.size() != backup::RequiredVolumes(installation.Profile).size()) {
    return base::Fail("backup volume set is incomplete");
  }
  compose::InstallationRunner compose_runner(installation, runner);
  auto rendered = backup::RenderConfig(ctx, compose_runner);
  if (!rendered) return base::Fail(rendered.error());
  // Inspects the Docker volumes of the rendered configuration as they exist now.
  auto current = backup::InspectVolumes(ctx, runner, installation, *rendered);
  if (!current) return base::Fail(current.error());
  for (const backup::VolumeMetadata& volume : *current) {
    // Pairs each current volume with the archived one that has the same logical name. The Docker
    // name and driver must also match, or the restore would write into a different volume.
    auto archived = std::find_if(manifest.Volumes.begin(), manifest.Volumes.end(),
                                 [&](const auto& v) { return v.LogicalName == volume.LogicalName; });
    if (archived == manifest.Volumes.end() || archived->Name != volume.Name ||
        archived->Driver != volume.Driver) {
      return base::Fail("backup volume ownership does not match the installation");
    }
    // The compose project label must name this installation's project, so a volume with the right
    // name but owned by another project is refused.
    auto project = volume.Labels.find("com.docker.compose.project");
    if (project == volume.Labels.end() || project->second != installation.ProjectName()) {
      return base::Fail("current volume is not owned by the installation");
    }
  }
  return {};
}

base::Status ValidateImages(const base::Context& ctx, compose::Runner& runner,
                            const config::Installation& installation,
                            const backuparchive::Manifest& manifest) {
  compose::InstallationRunner compose_runner(installation, runner);
  auto rendered = backup::RenderConfig(ctx, compose_runner);
  if (!rendered) return base::Fail(rendered.error());
  for (const backup::ImageIdentity& image : manifest.Images) {
    auto service = rendered->Services.find(image.Service);
    // A service missing from the rendered configuration, with no image, or with a different
    // reference fails the whole check at the first mismatch.
    if (service == rendered->Services.end() || service->second.Image.empty() ||
        service->second.Image != image.Reference) {
      return base::Fail("backup image configuration does not match the installation");
    }
  }
  return {};
}

PreflightFunc ProductionPreflight(compose::Runner& runner, zip::ProgressFactory progress) {
  // The runner is captured by pointer, so it must outlive the returned function and every
  // dependency built from it.
  compose::Runner* docker = &runner;
  return [docker, progress](const base::Context& ctx, const config::Installation& installation,
                  const PreflightRequest& request) -> base::Result<std::unique_ptr<VerifiedArchive>> {
    backuparchive::PreflightDependencies deps;
    deps.FreeSpace = FreeBytes;
    // File and external targets are resolved through ResolveFileTarget and ResolveExternalTarget.
    deps.Targets = [](const config::Installation& inst, const backuparchive::Manifest& manifest) {
      return backuparchive::ValidateRestoreTargets(inst, manifest,
                                                   {ResolveFileTarget, ResolveExternalTarget});
    };
    deps.Volumes = [docker](const base::Context& c, const config::Installation& inst,
                            const backuparchive::Manifest& manifest) {
      return ValidateVolumes(c, *docker, inst, manifest);
    };
    deps.Images = [docker](const base::Context& c, const config::Installation& inst,
                           const backuparchive::Manifest& manifest) {
      return ValidateImages(c, *docker, inst, manifest);
    };
    backuparchive::PreflightRequest req;
    req.Archive = request.Archive;
    req.Confirm = request.Confirm;
    req.AllowExternalSecrets = request.AllowExternalSecrets;
    req.Progress = progress;
    // On success the preflight result, including its open archive, moves into the ZipVerified that
    // the caller owns.
    auto result = backuparchive::Preflight(ctx, deps, installation, req);
    if (!result) return base::Fail(result.error());
    return std::unique_ptr<VerifiedArchive>(new ZipVerified(std::move(*result)));
  };
}

}  // namespace krv::restore
