#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "zip/progress.h"
#include "zip/zip_writer.h"

namespace krv::backupwriter {

// One payload or reference as the manifest lists it (the writer fills every
// field; the caller copies them into its manifest record).
struct Entry {
  std::string Path;
  std::string Kind;   // "file", "volume", "external-secret", "external-secret-reference"
  std::string Owner;  // "installation", "external-secret", "authentication-configuration",
                      // "volume:LOGICAL", "preservation-root:VARIABLE"
  std::string LogicalName;
  std::string SourcePath;
  std::string SHA256;  // "sha256:" + 64 lower-case hex digits
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;
  bool Archived = false;
  bool Sensitive = false;
};

// A required volume, in the order the archive lists them.
struct Volume {
  std::string LogicalName;
  std::string Name;  // the Docker volume name
};

// Runs docker with its standard output handed, chunk by chunk, to out (the
// volume export). A non-OK status from out ends the child. The outcome
// reports the exit code (-1 for a signal) and collects standard error.
using StreamOutput = std::function<base::Status(std::string_view chunk)>;
class StreamRunner {
 public:
  virtual ~StreamRunner() = default;
  virtual compose::Outcome Stream(const base::Context& ctx, const std::vector<std::string>& args,
                                  const StreamOutput& out) = 0;
};

// Checks a volume's tar stream as it passes: Feed gets the bytes in order,
// Finish is called after the last one. Errors name the refused entry.
class TarStreamCheck {
 public:
  virtual ~TarStreamCheck() = default;
  virtual base::Status Feed(std::string_view bytes) = 0;
  virtual base::Status Finish() = 0;
};

// The limits restore applies to an archive; the writer refuses to produce an
// archive beyond any of them. Zero fields take the defaults below.
struct Limits {
  std::int64_t MaxMembers = 0;              // 10,000
  std::uint64_t MaxArchiveBytes = 0;        // 32 GiB
  std::uint64_t MaxUncompressedBytes = 0;   // 128 GiB
  std::uint64_t MaxCompressionRatio = 0;    // 100
};

// A file identity (device and inode).
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

struct Inputs {
  config::Installation Installation;
  // The reserved output (absolute); the temporary archive is created beside it.
  std::string OutputPath;
  // The reserved output file's identity, skipped by the preservation walk.
  std::optional<FileIdentity> ReservedOutput;
  // The external secret files (sorted, de-duplicated).
  std::vector<std::string> SecretFiles;
  bool IncludeSecrets = false;
  // From AuthenticationConfigFiles.
  std::vector<std::string> AuthenticationFiles;
  std::vector<Volume> Volumes;
  StreamRunner* Runner = nullptr;
  // Renders the finished manifest (header from the caller, the given entries)
  // as its JSON text; a validation failure ends the write.
  std::function<base::Result<std::string>(const std::vector<Entry>& entries)> ManifestJSON;
  // Publishes the durable temporary archive at this path to the reserved output.
  std::function<base::Status(const std::string& temporary_path)> Publish;
  // The strict member path rule of the archive reader.
  std::function<base::Status(std::string_view path)> CheckMemberPath;
  // A new checker for one volume's tar stream.
  std::function<std::unique_ptr<TarStreamCheck>()> NewTarCheck;
  base::RandomSource* Random = nullptr;
  // Modification time stamped on every member (Unix seconds).
  std::int64_t ModifiedAt = 0;
  Limits ArchiveLimits;
  zip::Options Compression;
  // Progress of the volume exports and file copies; nullptr shows none.
  zip::Progress* Progress = nullptr;
  // Test seam: runs after each member has been ended (its name).
  std::function<void(std::string_view member)> AfterMember;
};

// Writes the archive of inputs into a temporary ".krv-backup-*.tmp" beside
// the output, makes it durable and publishes it. The temporary is removed on
// every way out. The archive either stays within every limit of Limits and the
// checks of CheckMemberPath and NewTarCheck, or the call fails saying why.
base::Status WriteArchive(const base::Context& ctx, const Inputs& inputs);

// The authentication files that belong to a backup: none without an
// authentication directory, else auth.yaml, and users.yaml in local mode.
base::Result<std::vector<std::string>> AuthenticationConfigFiles(
    const config::Installation& installation);

// Adds one preservation file: archive name, host path, owner, and the file
// opened by the walk (read-only, not following links; the callee reads it and
// must not close it).
using AddFile = std::function<base::Status(const std::string& name, const std::string& source,
                                           const std::string& owner, int fd)>;

// Walks the server preservation roots and calls add for every regular file,
// skipping the backup root, the data root's "auth", the secret files and every
// file whose identity is in skip (the archive being written, the output).
// Directories are opened relative to their parent, never through a link.
base::Status ArchivePreservationRoots(const std::vector<std::string>& secret_files,
                                      const AddFile& add, const config::Installation& installation,
                                      const std::vector<FileIdentity>& skip);

}  // namespace krv::backupwriter
