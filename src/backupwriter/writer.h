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
#include "backuparchive/manifest.h"
#include "backuparchive/preflight.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "zip/progress.h"
#include "zip/zip_writer.h"

namespace krv::backupwriter {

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
  // The manifest's header (entries empty); the writer adds the entries, and
  // its validation failure ends the write. Its volumes are exported in order.
  backuparchive::Manifest Manifest;
  StreamRunner* Runner = nullptr;
  // Publishes the durable temporary archive at this path to the reserved output.
  std::function<base::Status(const std::string& temporary_path)> Publish;
  base::RandomSource* Random = nullptr;
  // Modification time stamped on every member (Unix seconds).
  std::int64_t ModifiedAt = 0;
  // Restore's limits (zero fields: restore's defaults); the archive stays within them.
  backuparchive::PreflightLimits Limits;
  zip::Options Compression;
  // Reads the finished archive back through restore's inspection before
  // publishing it. Only an archive that restore inspects itself before any
  // use (its recovery checkpoint) goes without.
  bool ReadBack = true;
  // Progress of the payload bytes; nullptr shows none.
  zip::Progress* Progress = nullptr;
  // Test seams: a volume's tar check (default: restore's own), and a call
  // after each member has been ended (its name).
  std::function<std::unique_ptr<TarStreamCheck>()> NewTarCheck;
  std::function<void(std::string_view member)> AfterMember;
};

// Writes the archive of inputs into a temporary ".krv-backup-*.tmp" beside
// the output, makes it durable and publishes it. The temporary is removed on
// every way out. Every member is checked as it is written against restore's
// rules (names, counts, sizes, ratio, volume tar entries), and the finished
// archive is read back through restore's own inspection before it is
// published: an archive restore would refuse fails the call, saying why.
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
