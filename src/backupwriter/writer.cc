/*
 * Builds a backup ZIP in a temporary file beside the output, checks every member against restore's
 * limits as it is written, then reads the archive back and publishes it. WriteArchive creates the
 * temporary and a zip::Writer, then drives a Builder through a fixed order: configuration files,
 * external secrets, authentication files, Docker volume exports, server preservation roots, and
 * the manifest last. Builder shares the writer, the set of member names and the running
 * uncompressed total across all of these additions. begin reserves a member slot for the manifest,
 * so the manifest must come last. AuthenticationConfigFiles picks the auth files to include, and
 * ArchivePreservationRoots walks the server roots through Walk.
 */
#include "backupwriter/writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "authconfig/store.h"
#include "backupwriter/tar_check.h"
#include "config/pathutil.h"
#include "backuparchive/sha256.h"
#include "backuparchive/volume_tar.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "safeio/files.h"

namespace krv::backupwriter {
namespace {

// 16 << 20 is 16,777,216 bytes; addManifest refuses larger JSON before it starts the member.
constexpr std::size_t kManifestLimit = 16u << 20;
// 1 << 20 bytes (1 MiB) is the most ReadCanonicalRegular will accept for an authentication file.
constexpr std::int64_t kAuthFileLimit = 1 << 20;
// Read and hash buffer size for copying host files: 131,072 bytes.
constexpr std::size_t kCopyBlock = 128 * 1024;
constexpr std::uint32_t kVolumeMode = 0600;
constexpr const char* kVolumeImage = "busybox:1.36.1";
constexpr const char* kManifestName = "manifest.json";

// Reads errno when called, so it has to be built straight after the failing call, before anything
// else can change errno.
base::Error SysError(const char* what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

// "/a/b" gives "/a", "/x" gives "/", and a path with no slash gives ".".
std::string Dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "/a/b" gives "b"; a path ending in '/' gives an empty string.
std::string Basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Left-pads with zeros and never truncates: Index(7, 3) is "007", Index(1234, 3) is "1234".
std::string Index(std::size_t i, int width) {
  std::string s = std::to_string(i);
  if (s.size() < static_cast<std::size_t>(width)) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

using backuparchive::Entry;
using backuparchive::PreflightLimits;

// Streaming SHA-256 in the manifest's "sha256:HEX" form.
class Sha256 {
 public:
  void Update(std::string_view bytes) { hash_.Update(bytes); }
  // An empty raw digest counts as a hashing failure, never as a valid hash.
  base::Result<std::string> Finish() {
    const std::string raw = hash_.Finish();
    if (raw.empty()) return base::Fail("hash backup payload");
    return backuparchive::FormatDigest(raw);
  }

 private:
  backuparchive::Sha256 hash_;
};

// Docker error form of the backup operations.
base::Error DockerError(std::string_view operation, const compose::Outcome& outcome) {
  // A nonzero exit code takes precedence over any stored error, so a killed child shows its status
  // (-1) rather than its collected stderr error.
  if (outcome.result.ExitCode != 0) {
    return base::Errorf("%s: Docker exited with status %d", operation, outcome.result.ExitCode);
  }
  if (outcome.error) return base::Errorf("%s: %w", operation, *outcome.error);
  return base::Errorf("%s failed", operation);
}

// The archive being built: the ZIP writer, the manifest entries, and every
// limit restore applies, checked as the members are written.
class Builder {
 public:
  // Holds references to ctx, inputs and writer, which must outlive the Builder; the limits are
  // copied.
  Builder(const base::Context& ctx, const Inputs& inputs, zip::Writer& writer, PreflightLimits limits)
      : ctx_(ctx), in_(inputs), writer_(writer), limits_(limits) {}

  // Mutable so that WriteArchive can retag the entry that was just added, or append reference
  // entries that have no member.
  std::vector<Entry>& entries() { return entries_; }

  // Copies the open file fd into a new member; the entry gets kind "file".
  base::Status addFileFd(int fd, const std::string& name, const std::string& owner, bool sensitive) {
    // Uses fstat on the already open fd, so the type check and mode describe the same file whose
    // bytes are read.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(base::Errorf("read backup input: %w", SysError("stat")));
    if (!S_ISREG(st.st_mode)) return base::Fail("backup input is not a regular file");
    // Keeps only the permission bits; a st_mode of 0100644 gives 0644.
    const std::uint32_t mode = st.st_mode & 0777;
    Sha256 hash;
    // The member is started before any read, so a refused name or count writes nothing.
    if (auto s = begin(name, mode); !s) return s;
    std::string buf(kCopyBlock, '\0');
    std::uint64_t total = 0;
    for (;;) {
      // Cancellation is checked once per block; on cancel the open member stays unfinished and the
      // whole write fails.
      if (auto err = ctx_.Err()) return base::Fail(*err);
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("read backup input: %w", SysError("read")));
      }
      if (n == 0) break;
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      hash.Update(chunk);
      // payload applies the size limits chunk by chunk, so an oversized file fails partway
      // through, not after it has been copied in full.
      if (auto s = payload(chunk); !s) return s;
      total += chunk.size();
    }
    auto digest = hash.Finish();
    if (!digest) return base::Fail(digest.error());
    // end can still fail on the compression-ratio check, so the entry is only recorded after end
    // succeeds.
    if (auto s = end(); !s) return s;
    Entry e;
    e.Path = name;
    e.Kind = "file";
    e.Owner = owner;
    e.SHA256 = *digest;
    e.Size = static_cast<std::int64_t>(total);
    e.Mode = mode;
    e.Archived = true;
    e.Sensitive = sensitive;
    entries_.push_back(std::move(e));
    return {};
  }

  // A file member read from a host path, following links.
  base::Status addFile(const std::string& name, const std::string& source, const std::string& owner,
                       bool sensitive) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; addFileFd then refuses it as
    // not a regular file.
    base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) return base::Fail(base::Errorf("read backup input: %w", base::Error(base::Sprintf("open %s: %s", source, std::strerror(errno)))));
    return addFileFd(fd.Get(), name, owner, sensitive);
  }

  base::Status addVolume(const backuparchive::VolumeMetadata& volume) {
    // A LogicalName of "db" gives "volumes/db.tar"; begin validates this name like any other.
    const std::string name = "volumes/" + volume.LogicalName + ".tar";
    if (auto s = begin(name, kVolumeMode); !s) {
      return base::Fail(base::Errorf("create volume archive entry %s: %w", volume.LogicalName, s.error()));
    }
    // Uses the test seam if one is set, else restore's own tar check run in pull mode on a
    // separate thread.
    std::unique_ptr<TarStreamCheck> check =
        in_.NewTarCheck ? in_.NewTarCheck() : NewPullTarCheck(backuparchive::CheckVolumeTar);
    if (!check) return base::Fail("backup dependencies are incomplete");
    Sha256 hash;
    std::uint64_t total = 0;
    // Records the first failure. Later chunks are refused straight away so the runner ends the
    // child, and this error wins over the outcome, which would otherwise report only the killed
    // child.
    std::optional<base::Error> sink_error;
    const StreamOutput out = [&](std::string_view chunk) -> base::Status {
      if (sink_error) return base::Fail(*sink_error);
      // The check sees bytes first, so bytes it refuses never reach the hash, the count or the
      // archive.
      base::Status s = check->Feed(chunk);
      if (s) {
        hash.Update(chunk);
        total += chunk.size();
        s = payload(chunk);
      }
      if (!s) sink_error = s.error();
      return s;
    };
    // The volume is mounted read-only with no network, and tar writes it to standard output with
    // numeric owners.
    const std::vector<std::string> args = {
        "run", "--rm", "--network", "none", "--mount",
        "type=volume,src=" + volume.Name + ",dst=/source,readonly", kVolumeImage, "tar",
        "--numeric-owner", "-C", "/source", "-cf", "-", "."};
    const compose::Outcome outcome = in_.Runner->Stream(ctx_, args, out);
    auto wrap = [&](const base::Error& err) {
      return base::Fail(base::Errorf("archive volume %s: %w", volume.LogicalName, err));
    };
    // The sink failure is checked before the outcome because it is the reason the child ended.
    if (sink_error) return wrap(*sink_error);
    if (!outcome.ok() || outcome.result.ExitCode != 0) {
      compose::Outcome reported = outcome;
      // Gives DockerError an error to report when the outcome failed with exit code 0 and carries
      // no error.
      if (!reported.error) reported.error = base::Error("Docker volume helper returned a nonzero exit status");
      return wrap(DockerError("stream volume", reported));
    }
    // Finish runs only after a clean export and returns the checker's verdict on the whole stream,
    // for example a truncated archive.
    if (auto s = check->Finish(); !s) return wrap(s.error());
    auto digest = hash.Finish();
    if (!digest) return base::Fail(digest.error());
    if (auto s = end(); !s) return wrap(s.error());
    Entry e;
    e.Path = name;
    e.Kind = "volume";
    e.Owner = "volume:" + volume.LogicalName;
    e.LogicalName = volume.LogicalName;
    e.SHA256 = *digest;
    e.Size = static_cast<std::int64_t>(total);
    e.Mode = kVolumeMode;
    e.Archived = true;
    // Only the volume named "workspace-secrets" is marked sensitive.
    e.Sensitive = volume.LogicalName == "workspace-secrets";
    entries_.push_back(std::move(e));
    return {};
  }

  base::Status addManifest(std::string_view json) {
    if (json.size() > kManifestLimit) return base::Fail("backup manifest is too large");
    // The manifest flag is the only way the name "manifest.json" can be begun.
    if (auto s = begin(kManifestName, 0600, true); !s) return s;
    if (auto s = payload(json); !s) return s;
    return end();
  }

 private:
  // Starts a member after the checks restore applies to its name and count.
  base::Status begin(const std::string& name, std::uint32_t mode, bool manifest = false) {
    // Applies restore's own path rules, so a name restore would reject never enters the archive.
    if (auto s = backuparchive::validateArchiveMemberPath(name); !s) {
      return base::Fail(base::Errorf("backup archive entry %q would not restore: %w", name, s.error()));
    }
    // names_ holds every name begun so far. A second use of a name, or a payload member called
    // manifest.json, is refused.
    if ((name == kManifestName && !manifest) || !names_.insert(name).second) {
      return base::Fail(base::Errorf("backup archive would contain duplicate entry %q", name));
    }
    // The manifest still has to follow every payload member.
    const std::int64_t after = static_cast<std::int64_t>(writer_.Members()) + (manifest ? 1 : 2);
    // With MaxMembers 10 and 8 members written, a payload member gives after = 10 and passes,
    // while with 9 written it gives 11 and is refused. The manifest at 9 gives 10 and passes.
    if (after > limits_.MaxMembers) {
      return base::Fail(base::Errorf(
          "backup archive would exceed the member limit of restore (%d members)", limits_.MaxMembers));
    }
    // Every member is stamped with the same ModifiedAt.
    return writer_.Begin(name, mode, in_.ModifiedAt);
  }

  base::Status payload(std::string_view chunk) {
    // The uncompressed total is counted before the write, so a chunk that would pass the limit is
    // never written.
    total_uncompressed_ += chunk.size();
    if (total_uncompressed_ > limits_.MaxUncompressedBytes) {
      return base::Fail("backup archive would exceed the uncompressed-size limit of restore");
    }
    if (auto s = writer_.Write(chunk); !s) return s;
    // The archive size can only be checked after the write, since the compressed bytes are not
    // known before it.
    if (writer_.BytesWritten() > limits_.MaxArchiveBytes) {
      return base::Fail("backup archive would exceed the archive-size limit of restore");
    }
    // Progress advances only for bytes that passed both limits.
    if (in_.Progress) in_.Progress->Add(chunk.size());
    return {};
  }

  base::Status end() {
    auto info = writer_.End();
    if (!info) return base::Fail(info.error());
    // The writer keeps every member within its own ratio; this confirms the
    // member passes restore's check as that check measures it.
    const std::uint64_t c = info->CompressedSize;
    const std::uint64_t u = info->UncompressedSize;
    // Tests u > R·c without multiplying. With R = 100 and c = 10, u = 1001 gives 100 with
    // remainder 1 and is refused, while u = 1000 passes. When c is 0, any nonzero u is refused.
    const bool too_compressed = c == 0 ? u != 0 : (u / c > limits_.MaxCompressionRatio ||
                                                   (u / c == limits_.MaxCompressionRatio && u % c != 0));
    if (too_compressed) {
      return base::Fail(base::Errorf("backup archive entry %q would exceed the compression-ratio limit of restore",
                                     info->Name));
    }
    // The test hook runs only for members that were ended and passed the ratio check.
    if (in_.AfterMember) in_.AfterMember(info->Name);
    return {};
  }

  const base::Context& ctx_;
  const Inputs& in_;
  zip::Writer& writer_;
  PreflightLimits limits_;
  // Entries in the order they were added, including references that have no member.
  std::vector<Entry> entries_;
  std::set<std::string> names_;
  // Uncompressed bytes summed over all members, compared to MaxUncompressedBytes.
  std::uint64_t total_uncompressed_ = 0;
};

// An entry that names a host file by digest without archiving it.
Entry Reference(const std::string& name, const std::string& owner, const std::string& path,
                const std::string& digest, std::int64_t size) {
  // Has no archive member: Archived and Mode are not set here and keep Entry's defaults.
  Entry e;
  e.Path = name;
  e.Kind = "external-secret-reference";
  e.Owner = owner;
  e.SourcePath = path;
  e.SHA256 = digest;
  e.Size = size;
  e.Sensitive = true;
  return e;
}

// Hashes and counts an external file for a reference entry.
base::Result<Entry> ReferenceEntry(const std::string& path, const std::string& name) {
  // Every failure collapses into one message that names no path and no system error.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("external secret file is unavailable");
  }
  Sha256 hash;
  std::string buf(kCopyBlock, '\0');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("external secret file is unavailable");
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  auto digest = hash.Finish();
  if (!digest) return base::Fail("external secret file is unavailable");
  return Reference(name, "external-secret", path, *digest, total);
}

// Zero fields, and a MaxMembers of zero or below, take restore's defaults; for example, MaxMembers
// -1 becomes kDefaultMaxMembers.
PreflightLimits WithDefaults(PreflightLimits l) {
  if (l.MaxMembers <= 0) l.MaxMembers = backuparchive::kDefaultMaxMembers;
  if (l.MaxArchiveBytes == 0) l.MaxArchiveBytes = backuparchive::kDefaultMaxArchiveBytes;
  if (l.MaxUncompressedBytes == 0) l.MaxUncompressedBytes = backuparchive::kDefaultMaxUncompressedBytes;
  if (l.MaxCompressionRatio == 0) l.MaxCompressionRatio = backuparchive::kDefaultMaxCompressionRatio;
  return l;
}

// The temporary archive: removed (and closed) on every way out.
class Temporary {
 public:
  // Closes the descriptor, then unlinks the path if one was set; an empty path means nothing was
  // created.
  ~Temporary() {
    fd.Reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  base::UniqueFd fd;
  std::string path;
};

base::Status CreateTemporary(const std::string& dir, base::RandomSource& random, Temporary& tmp) {
  // Up to 8 random 12-hex names; only EEXIST leads to another try.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto hex = base::RandomHex(random, 12);
    if (!hex) return base::Fail(base::Errorf("create temporary backup archive: %w", hex.error()));
    const std::string path = dir + "/.krv-backup-" + *hex + ".tmp";
    // O_EXCL with O_NOFOLLOW means an existing file or link is never opened or reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::Fail(base::Errorf("create temporary backup archive: %w", SysError("open")));
    // tmp is filled in before fchmod so that a chmod failure still removes the new file.
    tmp.fd = base::UniqueFd(fd);
    tmp.path = path;
    // Forces 0600 whatever the umask did to the creation mode.
    if (::fchmod(fd, 0600) != 0) {
      return base::Fail(base::Errorf("protect temporary backup archive: %w", SysError("chmod")));
    }
    return {};
  }
  return base::Fail(base::Errorf("create temporary backup archive: %w", base::Error("names exhausted")));
}

}  // namespace

base::Status WriteArchive(const base::Context& ctx, const Inputs& in) {
  // Runner, Publish and Random are dereferenced without further checks below.
  if (!in.Runner || !in.Publish || !in.Random) return base::Fail("backup dependencies are incomplete");
  const PreflightLimits limits = WithDefaults(in.Limits);
  // The progress line ends on every way out, so that an error starts a line of its own.
  struct ProgressEnd {
    zip::Progress* progress;
    ~ProgressEnd() {
      if (progress) progress->Finish();
    }
  } progress_end{in.Progress};
  Temporary tmp;
  if (auto s = CreateTemporary(Dirname(in.OutputPath), *in.Random, tmp); !s) return s;
  // The temporary's identity is later passed to the preservation walk so the archive never
  // includes itself.
  struct stat tmp_stat {};
  if (::fstat(tmp.fd.Get(), &tmp_stat) != 0) {
    return base::Fail(base::Errorf("create temporary backup archive: %w", SysError("stat")));
  }

  zip::FdSink sink(tmp.fd.Get(), 4096);
  auto writer = zip::Writer::New(sink, in.Compression);
  if (!writer) return base::Fail(writer.error());
  // Every member added from here on shares this writer, its limits and its name set.
  Builder b(ctx, in, **writer, limits);

  // Configuration files.
  struct ConfigurationInput {
    std::string name;
    std::string source;
    bool optional;
  };
  // Only the generated image override may be absent; the first two entries are required.
  std::vector<ConfigurationInput> configuration = {
      {"configuration/installation/korvane-installation.yaml", in.Installation.Path, false},
      {"configuration/environment/operator.env", in.Installation.EnvFile, false},
      {"configuration/generated/current-image.yaml", in.Installation.CurrentImageOverridePath(), true},
  };
  for (std::size_t i = 0; i < in.Installation.Overrides.size(); ++i) {
    const std::string& path = in.Installation.Overrides[i];
    // The index prefix keeps two overrides with the same basename apart: "/x/a.yaml" at index 0
    // becomes "configuration/overrides/00-a.yaml".
    configuration.push_back({"configuration/overrides/" + Index(i, 2) + "-" + Basename(path), path, false});
  }
  for (const ConfigurationInput& input : configuration) {
    if (input.optional) {
      struct stat st {};
      // Only ENOENT skips an optional file; any other stat error falls through to addFile, which
      // reports it.
      if (::stat(input.source.c_str(), &st) != 0 && errno == ENOENT) continue;
    }
    if (auto s = b.addFile(input.name, input.source, "installation", false); !s) return s;
  }

  // External secret files: archived, or referenced by digest.
  for (std::size_t i = 0; i < in.SecretFiles.size(); ++i) {
    const std::string& path = in.SecretFiles[i];
    // Index 0 gives "external-secrets/000".
    const std::string name = "external-secrets/" + Index(i, 3);
    if (in.IncludeSecrets) {
      if (auto s = b.addFile(name, path, "external-secret", true); !s) return s;
      // back() is the entry addFile just pushed; it is retagged as an external secret and given
      // its host path.
      Entry& e = b.entries().back();
      e.Kind = "external-secret";
      e.SourcePath = path;
    } else {
      // Without IncludeSecrets the file is only hashed and counted into a reference entry, with no
      // member.
      auto e = ReferenceEntry(path, name);
      if (!e) return base::Fail(e.error());
      b.entries().push_back(std::move(*e));
    }
  }

  // Authentication files.
  for (std::size_t i = 0; i < in.AuthenticationFiles.size(); ++i) {
    const std::string& path = in.AuthenticationFiles[i];
    const std::string name = "authentication-secrets/" + Index(i, 3) + "-" + Basename(path);
    if (in.IncludeSecrets) {
      if (auto s = b.addFile(name, path, "authentication-configuration", true); !s) return s;
      Entry& e = b.entries().back();
      e.Kind = "external-secret";
      e.SourcePath = path;
      continue;
    }
    // Without IncludeSecrets only the file named kAuthFile gets a reference; the other
    // authentication files are left out of the backup entirely.
    if (Basename(path) != authconfig::kAuthFile) continue;
    auto bytes = safeio::ReadCanonicalRegular(path, kAuthFileLimit);
    if (!bytes) return base::Fail("authentication configuration is unavailable or unsafe");
    Sha256 hash;
    hash.Update(*bytes);
    auto digest = hash.Finish();
    if (!digest) return base::Fail(digest.error());
    b.entries().push_back(Reference(name, "authentication-configuration", path, *digest,
                                    static_cast<std::int64_t>(bytes->size())));
  }

  // Volumes are exported in manifest order, each one a single member.
  for (const backuparchive::VolumeMetadata& volume : in.Manifest.Volumes) {
    if (auto s = b.addVolume(volume); !s) return s;
  }

  if (in.Installation.Profile == "server") {
    // The walk skips the temporary archive and, if it is known, the reserved output file.
    std::vector<FileIdentity> skip = {{tmp_stat.st_dev, tmp_stat.st_ino}};
    if (in.ReservedOutput) skip.push_back(*in.ReservedOutput);
    const AddFile add = [&](const std::string& name, const std::string&, const std::string& owner,
                            int fd) { return b.addFileFd(fd, name, owner, false); };
    if (auto s = ArchivePreservationRoots(in.SecretFiles, add, in.Installation, skip); !s) return s;
  }

  backuparchive::Manifest manifest = in.Manifest;
  // The manifest lists every entry, references included, and is written as the final member.
  manifest.Entries = b.entries();
  auto json = manifest.JSON();
  if (!json) return base::Fail(json.error());
  if (auto s = b.addManifest(*json); !s) return s;

  // Close writes the archive's trailing structures, so the size limit is checked again afterwards.
  if (auto s = (*writer)->Close(); !s) return base::Fail(base::Errorf("close backup archive: %w", s.error()));
  if ((*writer)->BytesWritten() > limits.MaxArchiveBytes) {
    return base::Fail("backup archive would exceed the archive-size limit of restore");
  }
  // fsync comes before close so the data is durable before it is published; a close failure also
  // fails the write.
  if (::fsync(tmp.fd.Get()) != 0) return base::Fail(base::Errorf("fsync backup archive: %w", SysError("fsync")));
  if (!tmp.fd.Close()) return base::Fail(base::Errorf("close backup archive: %w", SysError("close")));
  // The proof: restore's own inspection reads the written archive back.
  if (in.ReadBack) {
    // Reopened by path without following links, then inspected with exactly the byte count the
    // writer reported.
    base::UniqueFd check(::open(tmp.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!check.Valid()) return base::Fail(base::Errorf("verify backup archive: %w", SysError("open")));
    auto inspected = backuparchive::InspectArchive(ctx, check.Get(), (*writer)->BytesWritten(), limits);
    if (!inspected) {
      return base::Fail(base::Errorf("backup archive would not pass restore preflight: %w", inspected.error()));
    }
  }
  if (in.Progress) in.Progress->Finish();
  // Temporary's destructor then unlinks tmp.path on return, whether or not Publish succeeded.
  if (auto s = in.Publish(tmp.path); !s) return base::Fail(base::Errorf("publish backup archive: %w", s.error()));
  return {};
}

base::Result<std::vector<std::string>> AuthenticationConfigFiles(const config::Installation& installation) {
  const std::string& dir = installation.AuthenticationDirectory();
  // No authentication directory means no files, and that is not an error.
  if (dir.empty()) return std::vector<std::string>{};
  if (!safeio::ValidatePrivateDirectory(dir)) {
    return base::Fail("authentication configuration directory is unavailable or unsafe");
  }
  const std::string auth = dir + "/" + std::string(authconfig::kAuthFile);
  auto bytes = safeio::ReadCanonicalRegular(auth, kAuthFileLimit);
  if (!bytes) return base::Fail("authentication configuration is unavailable or unsafe");
  auto cfg = authconfig::DecodeConfig(*bytes);
  // Only local and OIDC modes are accepted; any other mode or a decode failure refuses the backup.
  if (!cfg || (cfg->Mode != authconfig::kModeLocal && cfg->Mode != authconfig::kModeOIDC)) {
    return base::Fail("authentication configuration is unavailable or invalid");
  }
  std::vector<std::string> files = {auth};
  if (cfg->Mode == authconfig::kModeLocal) {
    const std::string users = dir + "/" + std::string(authconfig::kUsersFile);
    // The users file is checked as readable within the size cap but is not decoded.
    if (!safeio::ReadCanonicalRegular(users, kAuthFileLimit)) {
      return base::Fail("authentication user registry is unavailable or unsafe");
    }
    files.push_back(users);
  }
  return files;
}

namespace {

// The names the tool gives its temporaries all begin so.
constexpr std::string_view kToolTemporaryPrefix = ".krv-";

// State shared by the recursive walk of all roots; archive_prefix and owner are replaced for each
// root.
struct Walk {
  const std::vector<std::string>& secret_files;
  const AddFile& add;
  const std::vector<FileIdentity>& skip;
  std::optional<FileIdentity> backup_root;
  std::string backup_root_path;
  std::string archive_prefix;
  std::string owner;

  bool skipped(const struct stat& st) const {
    return std::any_of(skip.begin(), skip.end(),
                       [&](const FileIdentity& id) { return id.Device == st.st_dev && id.Inode == st.st_ino; });
  }

  // Matches the backup root by its trimmed path or by its device and inode, whichever is
  // available.
  bool isBackupRoot(const std::string& path, const struct stat& st) const {
    if (!backup_root_path.empty() && path == backup_root_path) return true;
    return backup_root && backup_root->Device == st.st_dev && backup_root->Inode == st.st_ino;
  }

  // Visits the directory open at dirfd (host path, path below the root).
  base::Status directory(int dirfd, const std::string& host, const std::string& rel, bool data_root) {
    // fdopendir takes ownership of the fd and closedir closes it, so it works on a dup while dirfd
    // stays open for fstatat and openat.
    base::UniqueFd listing_fd(::dup(dirfd));
    if (!listing_fd.Valid()) return base::Fail("server preservation root is unavailable");
    DIR* dir = ::fdopendir(listing_fd.Get());
    if (!dir) return base::Fail("server preservation root is unavailable");
    listing_fd.Release();
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      const std::string n = d->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    const bool read_failed = errno != 0;
    ::closedir(dir);
    if (read_failed) return base::Fail("server preservation root is unavailable");
    // Sorted so that member order and names are the same from run to run.
    std::sort(names.begin(), names.end());

    for (const std::string& n : names) {
      const std::string child_host = host + "/" + n;
      const std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW makes a link show up as a link, and any link fails the whole backup.
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail("server preservation root is unavailable");
      }
      if (S_ISLNK(st.st_mode)) return base::Fail("server preservation root contains a symlink");
      if (S_ISDIR(st.st_mode)) {
        // child_rel equals "auth" only for a direct child of the data root, so deeper directories
        // named auth are still walked.
        if (isBackupRoot(child_host, st) || (data_root && child_rel == "auth")) continue;
        // Opened relative to the parent with O_NOFOLLOW, so a link swapped in after the fstatat
        // fails the open instead of being followed.
        base::UniqueFd child(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid()) return base::Fail("server preservation root is unavailable");
        if (auto s = directory(child.Get(), child_host, child_rel, data_root); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) return base::Fail("server preservation root contains an unsupported entry");
      // Secret files are matched by exact host path string and are never archived twice.
      if (std::find(secret_files.begin(), secret_files.end(), child_host) != secret_files.end()) continue;
      if (skipped(st)) continue;
      // The temporaries of other runs (a secret's replacement, a
      // secret-bearing archive, a copy of the user registry) are never
      // state to preserve, and would carry secrets into a backup made without.
      if (n.starts_with(kToolTemporaryPrefix)) continue;
      base::UniqueFd file(::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat opened {};
      if (!file.Valid() || ::fstat(file.Get(), &opened) != 0) {
        return base::Fail("server preservation root is unavailable");
      }
      // The identity of the opened file must match the earlier fstatat; a mismatch means the entry
      // was replaced in between.
      if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return base::Fail("server preservation root changed during the backup");
      }
      // With prefix "preservation/00-data/" and rel "a/b.txt", the member is
      // "preservation/00-data/a/b.txt".
      if (auto s = add(archive_prefix + child_rel, child_host, owner, file.Get()); !s) return s;
    }
    return {};
  }
};

}  // namespace

base::Status ArchivePreservationRoots(const std::vector<std::string>& secret_files, const AddFile& add,
                                      const config::Installation& installation,
                                      const std::vector<FileIdentity>& skip) {
  // Root locations come from the installation's environment values; a missing key reads as an
  // empty string.
  auto env = installation.environmentValues();
  if (!env) return base::Fail("server preservation roots are unavailable");
  auto value = [&](const std::string& key) {
    auto it = env->find(key);
    return it == env->end() ? std::string() : it->second;
  };
  Walk walk{secret_files, add, skip, std::nullopt, value("KRV_BACKUP_ROOT"), "", ""};
  if (!walk.backup_root_path.empty()) {
    struct stat st {};
    // An identity is recorded only if stat succeeds. Trailing slashes are then trimmed, so
    // "/srv/b/" becomes "/srv/b" and matches the paths the walk builds.
    if (::stat(walk.backup_root_path.c_str(), &st) == 0) walk.backup_root = FileIdentity{st.st_dev, st.st_ino};
    while (walk.backup_root_path.size() > 1 && walk.backup_root_path.back() == '/') {
      walk.backup_root_path.pop_back();
    }
  }
  // All three roots must be set before any walking starts, so one missing root adds nothing.
  static const char* const kRoots[] = {"KRV_DATA_ROOT", "KRV_PI_STATE_ROOT", "KRV_WORKSPACE_REGISTRY_ROOT"};
  for (std::size_t i = 0; i < std::size(kRoots); ++i) {
    if (value(kRoots[i]).empty()) return base::Fail("server preservation roots are unavailable");
  }
  for (std::size_t i = 0; i < std::size(kRoots); ++i) {
    std::string root = value(kRoots[i]);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return base::Fail("server preservation root is unavailable");
    // A root that is itself the backup root is skipped, not refused.
    if (walk.isBackupRoot(root, st)) continue;
    // Its files would be files of the backup root, which no backup holds.
    if (!walk.backup_root_path.empty() && config::WithinDirectory(root, walk.backup_root_path)) {
      return base::Fail("server preservation root lies inside the backup root");
    }
    // Root index 0 at "/srv/data" gives "preservation/00-data/", so two roots with the same
    // basename stay apart.
    walk.archive_prefix = "preservation/" + Index(i, 2) + "-" + Basename(root) + "/";
    walk.owner = std::string("preservation-root:") + kRoots[i];
    // Only the first root, KRV_DATA_ROOT, is walked as the data root, which is what skips its
    // "auth" directory.
    if (auto s = walk.directory(fd.Get(), root, "", i == 0); !s) return s;
  }
  return {};
}

}  // namespace krv::backupwriter
