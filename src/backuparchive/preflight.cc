/*
 * Verifies a backup ZIP archive before a restore and then hands out ways to read it that keep
 * checking it. Preflight opens the file without following links, reads every member once to
 * measure its size, digest and mode while a second thread hashes the whole file, decodes the
 * manifest, and reconciles each manifest entry with the measured members. It then checks the
 * installation ID, consent for secrets, free space and the injected target, volume and image
 * checks, and hashes the file again to prove it did not change. The open descriptor and the first
 * digest are kept in the result: stageArchive copies that descriptor into a private staging
 * directory and accepts the copy only if its digest matches, and OpenVerifiedEntry wraps member
 * reads so that later changes fail.
 */
#include "backuparchive/preflight.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "backuparchive/sha256.h"
#include "backuparchive/volume_tar.h"
#include "backuparchive/zip_reader.h"
#include "base/format.h"
#include "config/pathutil.h"
#include "jsonutil/json.h"
#include "safeio/files.h"

namespace krv::backuparchive {

namespace detail {
// What staging needs from preflight: the still-open descriptor, the device, inode and size to
// compare it with again, the first whole-file digest the staged copy must reproduce, and the
// effective limits.
struct VerifiedArchive {
  safeio::UniqueFd file;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::string digest;
  PreflightLimits limits;
};
}  // namespace detail

namespace {

using base::Errorf;
using base::Fail;

// Whole-file passes read in large blocks: fewer calls, and the hash works on
// long runs.
constexpr std::size_t kBlock = 1024 * 1024;

// Reads errno when called, so it has to be built right after the failing call, before anything
// else can change errno.
base::Error ErrnoError() { return base::Error(std::string(std::strerror(errno))); }

// A cancelled or expired context becomes a failed status; otherwise the status is empty, which is
// success.
base::Status ContextErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// A zero in any of the four fields picks its default, so a default-built PreflightLimits means all
// defaults; only a negative member limit is refused.
base::Result<PreflightLimits> EffectiveLimits(PreflightLimits limits) {
  if (limits.MaxMembers < 0) return Fail("backup preflight member limit must be positive");
  if (limits.MaxMembers == 0) limits.MaxMembers = kDefaultMaxMembers;
  if (limits.MaxArchiveBytes == 0) limits.MaxArchiveBytes = kDefaultMaxArchiveBytes;
  if (limits.MaxUncompressedBytes == 0) limits.MaxUncompressedBytes = kDefaultMaxUncompressedBytes;
  if (limits.MaxCompressionRatio == 0) limits.MaxCompressionRatio = kDefaultMaxCompressionRatio;
  return limits;
}

// pread reads at an explicit offset and leaves the descriptor's file position alone, which lets
// two readers share one descriptor; EINTR is retried and a return of 0 means end of file.
base::Result<std::size_t> ReadSomeAt(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError());
  }
}

// Keeps writing after short writes; gives false on any error other than EINTR, and on a write that
// makes no progress, so the loop cannot spin.
bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole file's digest, read from the start by offset, so that another
// reader of the same descriptor may run alongside.
base::Result<std::string> HashFile(const base::Context& ctx, int fd, std::uint64_t max_bytes,
                                   zip::Progress* progress = nullptr) {
  Sha256 hash;
  std::vector<char> buffer(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    if (auto st = ContextErr(ctx); !st) return Fail(st.error());
    auto n = ReadSomeAt(fd, buffer.data(), buffer.size(), total);
    if (!n) return Fail(Errorf("read backup archive: %w", n.error()));
    if (*n == 0) break;
    total += *n;
    // The limit is checked on what was actually read, so a file that grew after its size was taken
    // is refused instead of being hashed without end.
    if (total > max_bytes) return Fail("backup archive exceeds the configured archive-size limit");
    hash.Update(std::string_view(buffer.data(), *n));
    if (progress) progress->Add(*n);
  }
  const std::string raw = hash.Finish();
  // An empty result from Finish is taken to mean SHA-256 could not be computed.
  if (raw.empty()) return Fail(Errorf("hash backup archive: %w", base::Error("SHA-256 is unavailable")));
  return FormatDigest(raw);
}

// One member as measured while it was read.
struct Measured {
  std::string path;
  std::int64_t size = 0;
  std::string digest;
  std::uint32_t mode = 0;
  // The member's position in the ZIP directory, used to open it again during reconciliation.
  std::size_t index = 0;
  // The volume tar verdict when the member was checked while it was hashed.
  std::optional<base::Status> tar;
};

// The open reader, the manifest bytes, and every other member measured and keyed by its validated
// name; the manifest itself is never placed in members.
struct ReadArchive {
  ZipReader zip;
  std::string manifest_bytes;
  std::map<std::string, Measured> members;
};

// Volume payloads are recognised by name alone so that their tar check can run during the first
// read.
bool LooksLikeVolume(std::string_view name) {
  return name.starts_with("volumes/") && name.ends_with(".tar");
}

// Reads every member once: limits, names, kinds, sizes and digests, and for
// volume members the tar check in the same pass.
base::Result<ReadArchive> InspectMembers(const base::Context& ctx, ZipReader zip, const PreflightLimits& limits,
                                         const zip::ProgressFactory& progress) {
  ReadArchive out{std::move(zip), {}, {}};
  const auto& members = out.zip.Members();
  // The member count is checked again against the directory that was actually parsed.
  if (members.size() > static_cast<std::uint64_t>(limits.MaxMembers)) {
    return Fail("backup archive exceeds the configured member limit");
  }
  // What the directory claims, for display only; the loop enforces the limits.
  std::uint64_t claimed = 0;
  // A saturating sum: each step adds at most the room left below UINT64_MAX, so the total stops
  // there instead of wrapping.
  for (const ZipMember& m : members) claimed += std::min(m.UncompressedSize, UINT64_MAX - claimed);
  auto shown = zip::Start(progress, "reading archive members", claimed);
  std::uint64_t total = 0;
  bool have_manifest = false;
  std::vector<char> buffer(kBlock);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (auto st = ContextErr(ctx); !st) return Fail(st.error());
    const ZipMember& m = members[i];
    // Written with a subtraction so the sum cannot overflow: with a limit of 100, a running total
    // of 90 and a member of 20, 90 > 100 - 20 refuses it.
    if (m.UncompressedSize > limits.MaxUncompressedBytes ||
        total > limits.MaxUncompressedBytes - m.UncompressedSize) {
      return Fail("backup archive exceeds the configured uncompressed-size limit");
    }
    total += m.UncompressedSize;
    // A member with no compressed bytes may only be empty; otherwise its ratio would be unbounded.
    if (m.CompressedSize > 0) {
      // When ratio times compressed size would overflow 64 bits, the product is larger than any
      // uncompressed size, so the check can be skipped.
      const bool overflow = m.CompressedSize > UINT64_MAX / limits.MaxCompressionRatio;
      if (!overflow && m.UncompressedSize > limits.MaxCompressionRatio * m.CompressedSize) {
        return Fail("backup archive exceeds the configured compression-ratio limit");
      }
    } else if (m.UncompressedSize != 0) {
      return Fail("backup archive exceeds the configured compression-ratio limit");
    }
    auto name = validateArchiveMemberPath(m.Name);
    if (!name) return Fail(name.error());
    const bool is_manifest = *name == kManifestMember;
    // The manifest never enters members, so a second manifest is caught by the flag instead.
    if (out.members.contains(*name) || (is_manifest && have_manifest)) {
      return Fail(Errorf("backup archive contains duplicate entry %q", *name));
    }
    if (m.IsSymlink) return Fail(Errorf("backup archive contains a symlink entry %q", *name));
    if (m.IsDirectory) return Fail(Errorf("backup archive contains unsupported directory entry %q", *name));
    auto reader = out.zip.OpenMember(i);
    if (!reader) return Fail(Errorf("open backup archive entry: %w", reader.error()));

    // The manifest is buffered whole, capped at kMaxManifestBytes while reading, and must then
    // equal its declared size.
    if (is_manifest) {
      std::string bytes;
      for (;;) {
        auto n = (*reader)->Read(std::span<char>(buffer));
        if (!n) return Fail(Errorf("read backup manifest: %w", n.error()));
        if (*n == 0) break;
        bytes.append(buffer.data(), *n);
        if (bytes.size() > static_cast<std::size_t>(kMaxManifestBytes)) return Fail("backup manifest is too large");
      }
      if (bytes.size() != m.UncompressedSize) return Fail("backup manifest size does not match its archive metadata");
      out.manifest_bytes = std::move(bytes);
      have_manifest = true;
      continue;
    }

    // The bound below is size + 1 and the measured size is later stored as int64, so both must
    // stay in range.
    if (m.UncompressedSize > static_cast<std::uint64_t>(INT64_MAX) - 1) return Fail("backup archive entry size overflow");
    Sha256 hash;
    std::uint64_t count = 0;
    // Reading up to one byte past the declared size exposes a member that is longer than its
    // directory entry without reading all of it.
    const std::uint64_t bound = m.UncompressedSize + 1;
    std::optional<base::Error> read_error;
    // Pulls the next block of the member through the hash and the count.
    auto pull = [&](std::span<char> into) -> base::Result<std::size_t> {
      if (count >= bound) return std::size_t{0};
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bound - count));
      auto n = (*reader)->Read(into.first(ask));
      if (!n) {
        read_error = n.error();
        return Fail(n.error());
      }
      hash.Update(std::string_view(into.data(), *n));
      count += *n;
      if (shown) shown->Add(*n);
      // The context is checked only when count crosses a 16 MiB boundary: the low 24 bits fall
      // below n just after a crossing. Going from 16 MiB - 10 to 16 MiB + 100 with n = 110 leaves
      // 100, which is below 110.
      if ((count & ((1u << 24) - 1)) < *n) {
        if (auto st = ContextErr(ctx); !st) {
          read_error = st.error();
          return Fail(st.error());
        }
      }
      return *n;
    };
    Measured measured{*name, 0, {}, m.Mode, i, std::nullopt};
    if (LooksLikeVolume(*name)) {
      // The tar check draws its bytes through pull, so they are hashed and counted; the loop below
      // drains whatever it left unread.
      measured.tar = CheckVolumeTar(pull);
    }
    while (!read_error) {
      auto n = pull(std::span<char>(buffer));
      if (!n || *n == 0) break;
    }
    // A cancelled context is reported as itself rather than wrapped as a read error.
    if (read_error) {
      if (ctx.Err()) return Fail(*ctx.Err());
      return Fail(Errorf("read backup archive entry: %w", *read_error));
    }
    if (count != m.UncompressedSize) return Fail("backup archive entry size does not match its archive metadata");
    measured.size = static_cast<std::int64_t>(count);
    measured.digest = FormatDigest(hash.Finish());
    out.members.emplace(*name, std::move(measured));
  }
  if (!have_manifest) return Fail("backup archive is missing manifest.json");
  return out;
}

// The strict path rule on the manifest's raw entry paths, before decoding
// rewrites them.
base::Status ValidateRawManifestPaths(std::string_view bytes) {
  auto parsed = jsonutil::Parse(bytes);
  if (!parsed) return Fail(Errorf("validate backup manifest paths: %w", parsed.error()));
  const auto invalid = [] { return Fail(Errorf("validate backup manifest paths: %w", base::Error("manifest entries are malformed"))); };
  // A null document, or missing or null entries, pass here; DecodeManifest decides what those
  // mean.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return invalid();
  auto entries = parsed->find("entries");
  if (entries == parsed->end() || entries->is_null()) return {};
  if (!entries->is_array()) return invalid();
  for (const auto& entry : *entries) {
    // A null entry is checked as an empty path, so it fails with the strict rule's own message.
    if (entry.is_null()) {
      return Fail(Errorf("validate backup manifest entry path: %w", validateArchiveMemberPath("").error()));
    }
    if (!entry.is_object()) return invalid();
    std::string path;
    // A missing or null path is checked as the empty string and is therefore refused.
    if (auto p = entry.find("path"); p != entry.end() && !p->is_null()) {
      if (!p->is_string()) return invalid();
      path = p->get<std::string>();
    }
    if (auto st = validateArchiveMemberPath(path); !st) {
      return Fail(Errorf("validate backup manifest entry path: %w", st.error()));
    }
  }
  return {};
}

// Exactly one archived volume member, volumes/L.tar, for every volume of
// the manifest, and none for a volume it does not describe.
base::Status OneMemberPerVolume(const Manifest& manifest) {
  // Every manifest volume starts at zero and each matching entry adds one; any count other than
  // one fails, which catches both missing and repeated volume entries.
  std::map<std::string, int> members;
  for (const VolumeMetadata& volume : manifest.Volumes) members.emplace(volume.LogicalName, 0);
  for (const Entry& entry : manifest.Entries) {
    if (entry.Kind != kKindVolume) continue;
    auto known = members.find(entry.LogicalName);
    // For the logical name "settings", the entry must be archived, with path
    // "volumes/settings.tar" and owner "volume:settings".
    if (!entry.Archived || known == members.end() || entry.Path != "volumes/" + entry.LogicalName + ".tar" ||
        entry.Owner != "volume:" + entry.LogicalName) {
      return Fail(Errorf("backup archive volume entry %q does not match a manifest volume", entry.Path));
    }
    ++known->second;
  }
  for (const auto& [name, count] : members) {
    if (count != 1) return Fail(Errorf("backup archive is missing the member of volume %q", name));
  }
  return {};
}

// The entries as restore will see them, and the total bytes of their archived payloads.
struct Reconciled {
  std::vector<ArchiveEntryMetadata> entries;
  std::uint64_t required = 0;
};

// Consumes archive.members: each matched member is erased, so anything left afterwards has no
// manifest entry. Errors come in manifest-entry order.
base::Result<Reconciled> Reconcile(const base::Context& ctx, const Manifest& manifest, ReadArchive& archive) {
  Reconciled out;
  for (const Entry& entry : manifest.Entries) {
    auto found = archive.members.find(entry.Path);
    if (!entry.Archived) {
      if (found != archive.members.end()) {
        return Fail(Errorf("non-archived backup entry %q has a payload", entry.Path));
      }
      continue;
    }
    if (found == archive.members.end()) return Fail(Errorf("backup archive is missing entry %q", entry.Path));
    Measured& m = found->second;
    // The measured size and digest must equal what the manifest claims.
    if (m.size != entry.Size || m.digest != entry.SHA256) {
      return Fail(Errorf("checksum or size mismatch for backup entry %q", entry.Path));
    }
    if (m.mode != entry.Mode) return Fail(Errorf("mode mismatch for backup entry %q", entry.Path));
    // Replacement refuses a file without permission bits; refuse it here,
    // before anything changes.
    if ((m.mode & 0777) == 0) return Fail(Errorf("backup entry %q has no permission bits", entry.Path));
    if (entry.Kind == kKindVolume) {
      base::Status verdict;
      // A volume member normally carries the verdict from the first read; otherwise it is opened
      // again and checked now.
      if (m.tar) {
        verdict = *m.tar;
      } else {
        if (auto st = ContextErr(ctx); !st) return Fail(st.error());
        auto reader = archive.zip.OpenMember(m.index);
        if (!reader) {
          verdict = Fail(Errorf("open volume archive: %w", reader.error()));
        } else {
          verdict = CheckVolumeTar([&](std::span<char> into) { return (*reader)->Read(into); });
        }
      }
      if (!verdict) return Fail(Errorf("validate volume archive %q: %w", entry.Path, verdict.error()));
    }
    const auto size = static_cast<std::uint64_t>(m.size);
    // Overflow guard before adding this payload to the running total.
    if (out.required > UINT64_MAX - size) return Fail("backup archive size overflows free-space calculation");
    out.required += size;
    // Path, size, digest and mode come from the measurement; only the descriptive fields come from
    // the manifest.
    out.entries.push_back(ArchiveEntryMetadata{m.path, entry.Kind, entry.Owner, entry.LogicalName, entry.SourcePath,
                                               m.size, m.digest, m.mode, entry.Sensitive});
    archive.members.erase(found);
  }
  if (!archive.members.empty()) {
    return Fail(Errorf("backup archive contains unmanifested entry %q", archive.members.begin()->first));
  }
  // Checked after every payload has matched, so payload mismatches are reported first.
  if (auto st = OneMemberPerVolume(manifest); !st) return Fail(st.error());
  return out;
}

// Count, directory and members of an open archive; the manifest decoded.
struct Decoded {
  ReadArchive archive;
  Manifest manifest;
};

// Runs step on a thread of its own while the caller goes on; Join waits for
// it and gives its verdict. Without a thread the step runs at Join.
class Alongside {
 public:
  // Keeps only a reference to step, so the function must outlive this object. If no thread can be
  // started, the exception is swallowed and step runs later, inside Join, on the caller's thread.
  explicit Alongside(const std::function<base::Status()>& step) : step_(step) {
    if (!step_) return;
    try {
      thread_ = std::thread([this] { verdict_ = step_(); });
    } catch (const std::system_error&) {
    }
  }
  // Joining in the destructor means an early return never leaves the thread running or destroys a
  // joinable std::thread.
  ~Alongside() { (void)Join(); }
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;

  // Calling Join again returns the stored verdict; ran_ stops the step from running a second time
  // without a thread.
  base::Status Join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (step_ && !ran_) {
      verdict_ = step_();
    }
    ran_ = true;
    return verdict_;
  }

 private:
  const std::function<base::Status()>& step_;
  base::Status verdict_;
  bool ran_ = false;
  std::thread thread_;
};

// Counts the members, then reads the directory and every member while
// alongside (when given) runs on a second thread; alongside's error comes
// first, as if it had run before the directory was read.
base::Result<Decoded> ReadAndDecode(const base::Context& ctx, int fd, std::uint64_t size,
                                    const PreflightLimits& limits, const std::function<base::Status()>& alongside,
                                    const zip::ProgressFactory& progress = {}) {
  // Counting first refuses an archive with too many members before the directory is parsed and
  // before the second thread starts.
  auto count = CountZipMembers(fd, size);
  if (!count) return Fail(count.error());
  if (*count > static_cast<std::uint64_t>(limits.MaxMembers)) {
    return Fail("backup archive exceeds the configured member limit");
  }
  Alongside step(alongside);
  // Runs on this thread while the step may hash the same descriptor on another; both read by
  // offset.
  auto archive = [&]() -> base::Result<ReadArchive> {
    auto zip = ZipReader::Open(fd, size, static_cast<std::uint64_t>(limits.MaxMembers));
    if (!zip) return Fail(Errorf("read backup archive: %w", zip.error()));
    return InspectMembers(ctx, std::move(*zip), limits, progress);
  }();
  // Joining before looking at the archive's result makes the step's error win, as if it had run
  // first.
  if (auto st = step.Join(); !st) return Fail(st.error());
  if (!archive) return Fail(archive.error());
  // The strict rule runs on the raw paths, since DecodeManifest would clean them with the lenient
  // rule.
  if (auto st = ValidateRawManifestPaths(archive->manifest_bytes); !st) return Fail(st.error());
  auto manifest = DecodeManifest(archive->manifest_bytes);
  if (!manifest) return Fail(Errorf("validate backup manifest: %w", manifest.error()));
  return Decoded{std::move(*archive), std::move(*manifest)};
}

// A relative path is joined to the current directory; an absolute one is only cleaned.
base::Result<std::string> AbsoluteClean(const std::string& path) {
  if (config::IsAbsolutePath(path)) return config::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Errorf("resolve backup archive path: %w", ErrnoError()));
  return config::JoinPath({cwd, path});
}

// Empty text, or text made only of white space, counts as blank.
bool IsBlankPath(const std::string& path) {
  return path.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

// ---- PreflightResult

PreflightResult::PreflightResult() = default;
PreflightResult::~PreflightResult() = default;
PreflightResult::PreflightResult(PreflightResult&&) noexcept = default;
PreflightResult& PreflightResult::operator=(PreflightResult&&) noexcept = default;

// Drops the retained descriptor; Revalidate then refuses any later staging from this result.
void PreflightResult::CloseArchive() {
  if (archive_) archive_->file.Reset();
}

// Empty when nothing has been retained.
std::string PreflightResult::Digest() const { return archive_ ? archive_->digest : std::string(); }

// The same read and reconciliation as Preflight, on a descriptor the caller supplies, but without
// the whole-file hash, the installation and consent checks or free space.
base::Result<InspectedArchive> InspectArchive(const base::Context& ctx, int fd, std::uint64_t size,
                                              const PreflightLimits& requested) {
  auto limits = EffectiveLimits(requested);
  if (!limits) return Fail(limits.error());
  if (size > limits->MaxArchiveBytes) return Fail("backup archive exceeds the configured archive-size limit");
  auto decoded = ReadAndDecode(ctx, fd, size, *limits, nullptr);
  if (!decoded) return Fail(decoded.error());
  auto reconciled = Reconcile(ctx, decoded->manifest, decoded->archive);
  if (!reconciled) return Fail(reconciled.error());
  return InspectedArchive{std::move(decoded->manifest), std::move(reconciled->entries), reconciled->required};
}

base::Result<PreflightResult> Preflight(const base::Context& ctx, const PreflightDependencies& deps,
                                        const config::Installation& installation, const PreflightRequest& request) {
  if (auto st = ContextErr(ctx); !st) return Fail(st.error());
  if (!deps.FreeSpace || !deps.Targets || !deps.Volumes || !deps.Images) {
    return Fail("backup preflight dependencies are incomplete");
  }
  auto limits = EffectiveLimits(request.Limits);
  if (!limits) return Fail(limits.error());

  if (IsBlankPath(request.Archive)) return Fail("backup archive path is required");
  auto path = AbsoluteClean(request.Archive);
  if (!path) return Fail(path.error());
  // This lstat is compared after the open with fstat; a path swapped in between fails as "changed
  // while opening".
  struct stat before{};
  if (::lstat(path->c_str(), &before) != 0) return Fail(Errorf("inspect backup archive: %w", ErrnoError()));
  if (!S_ISREG(before.st_mode)) return Fail("backup archive must be a regular file");
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > limits->MaxArchiveBytes) return Fail("backup archive exceeds the configured archive-size limit");

  // Never through a link, and never blocking on a file swapped for a FIFO.
  safeio::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.Valid()) return Fail(Errorf("open backup archive: %w", ErrnoError()));
  struct stat opened{};
  if (::fstat(file.Get(), &opened) != 0) return Fail(Errorf("inspect opened backup archive: %w", ErrnoError()));
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) != size ||
      opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return Fail("backup archive changed while opening");
  }

  std::string first_digest;
  // The whole-file hash runs beside the member read; its digest is the baseline that the second
  // hash and staging must both reproduce.
  auto decoded = ReadAndDecode(
      ctx, file.Get(), size, *limits,
      // Silent: the member read beside it shows the progress.
      [&]() -> base::Status {
        auto digest = HashFile(ctx, file.Get(), limits->MaxArchiveBytes);
        if (!digest) return Fail(digest.error());
        first_digest = std::move(*digest);
        return {};
      },
      request.Progress);
  if (!decoded) return Fail(decoded.error());
  const Manifest& manifest = decoded->manifest;

  auto id = InstallationID(installation);
  if (!id) return Fail(id.error());
  if (*id != manifest.InstallationID) return Fail("backup archive belongs to a different installation");
  // A manifest that includes secrets needs both the confirmation and the external-secret
  // permission.
  if (manifest.IncludesSecrets && !(request.Confirm && request.AllowExternalSecrets)) {
    return Fail("secret-bearing backup requires explicit confirmation and external-secret permission");
  }
  auto reconciled = Reconcile(ctx, manifest, decoded->archive);
  if (!reconciled) return Fail(reconciled.error());

  // Staging needs room for the payloads plus a full copy of the archive: 10 MiB of payloads and a
  // 4 MiB archive need 14 MiB free in the control directory.
  if (reconciled->required > UINT64_MAX - size) return Fail("restore staging requirement exceeds supported size");
  const std::uint64_t need = reconciled->required + size;
  auto free = deps.FreeSpace(installation.ControlDirectory());
  if (!free) return Fail(Errorf("check free disk space: %w", free.error()));
  if (*free < need) {
    return Fail(Errorf("insufficient free disk space for restore: need %d bytes, have %d", need, *free));
  }

  if (auto st = ContextErr(ctx); !st) return Fail(st.error());
  if (auto st = deps.Targets(installation, manifest); !st) {
    return Fail(Errorf("validate target ownership and permissions: %w", st.error()));
  }
  if (auto st = deps.Volumes(ctx, installation, manifest); !st) {
    return Fail(Errorf("validate volume mapping: %w", st.error()));
  }
  if (auto st = deps.Images(ctx, installation, manifest); !st) {
    return Fail(Errorf("validate image/config compatibility: %w", st.error()));
  }

  // A second full hash after every other check; a different digest means the file changed while
  // preflight was running.
  auto rechecking = zip::Start(request.Progress, "rechecking archive", size);
  auto second = HashFile(ctx, file.Get(), limits->MaxArchiveBytes, rechecking.get());
  rechecking.reset();
  if (!second) return Fail(second.error());
  if (*second != first_digest) return Fail("backup archive changed during preflight");

  PreflightResult result;
  result.ArchivePath = *path;
  result.ArchiveSize = size;
  result.RequiredBytes = reconciled->required;
  result.Manifest = std::move(decoded->manifest);
  result.Entries = std::move(reconciled->entries);
  // The same descriptor stays open in the result, so staging reads the file that was verified, not
  // whatever is at the path later.
  result.archive_ = std::make_unique<detail::VerifiedArchive>();
  result.archive_->file = std::move(file);
  result.archive_->device = opened.st_dev;
  result.archive_->inode = opened.st_ino;
  result.archive_->size = size;
  result.archive_->digest = std::move(first_digest);
  result.archive_->limits = *limits;
  result.staging_root_ = config::JoinPath({installation.ControlDirectory(), "restore-staging"});
  result.free_space_ = deps.FreeSpace;
  result.progress_ = request.Progress;
  return result;
}

// ---- Staging

namespace {

// The retained archive is still the file at its path, with its size. Its
// content is proved by the copy that staging hashes as it writes.
base::Status Revalidate(const PreflightResult& result, const detail::VerifiedArchive* archive) {
  if (archive == nullptr || !archive->file.Valid()) return Fail("backup archive has not been retained by preflight");
  const auto changed = [] { return Fail("backup archive changed after preflight"); };
  struct stat at_path{};
  // The path must still name a regular file with the retained device and inode.
  if (::lstat(result.ArchivePath.c_str(), &at_path) != 0 || !S_ISREG(at_path.st_mode) ||
      at_path.st_dev != archive->device || at_path.st_ino != archive->inode) {
    return changed();
  }
  struct stat open_file{};
  // The retained descriptor must still be that file, at the size it had at preflight.
  if (::fstat(archive->file.Get(), &open_file) != 0 || open_file.st_dev != archive->device ||
      open_file.st_ino != archive->inode || static_cast<std::uint64_t>(open_file.st_size) != archive->size) {
    return changed();
  }
  return {};
}

}  // namespace

StagingRootLease::StagingRootLease(std::string root, std::unique_ptr<safeio::PrivateDirectoryHandle> handle)
    : root_(std::move(root)), handle_(std::move(handle)) {}

// A reference is added only to a lease that still holds an open handle and at least one reference,
// for the same root, and whose handle still validates.
base::Status StagingRootLease::Retain(const std::string& root) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!handle_ || references_ <= 0 || root != root_ || !handle_->Validate()) {
    return Fail("private restore staging root is unavailable");
  }
  ++references_;
  return {};
}

// The last release closes the directory handle and returns that close's status; earlier releases
// only count down.
base::Status StagingRootLease::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!handle_ || references_ <= 0) return Fail("private restore staging root is unavailable");
  if (--references_ > 0) return {};
  auto st = handle_->Close();
  handle_.reset();
  return st;
}

StagedArchive::~StagedArchive() { (void)Close(); }

// The moved-from object is marked closed, so its destructor removes and releases nothing.
StagedArchive::StagedArchive(StagedArchive&& other) noexcept
    : file_(std::move(other.file_)),
      lease_(std::move(other.lease_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      open_(std::exchange(other.open_, false)) {}

StagedArchive& StagedArchive::operator=(StagedArchive&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::move(other.file_);
    lease_ = std::move(other.lease_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

// Runs at most once. It closes the file, removes it by name through the lease's directory handle,
// then gives back the lease reference; every step runs even when an earlier one failed, and any
// failure makes the whole result a failure.
base::Status StagedArchive::Close() {
  if (!open_) return {};
  open_ = false;
  bool ok = file_.Close();
  if (lease_ && lease_->Handle() != nullptr) {
    auto removed = lease_->Handle()->RemoveRegular(name_);
    ok = ok && removed && *removed;
  } else {
    ok = false;
  }
  if (lease_) ok = lease_->Release().has_value() && ok;
  lease_.reset();
  name_.clear();
  path_.clear();
  if (!ok) return Fail("destroy private restore staging archive");
  return {};
}

base::Result<StagedArchive> stageArchive(const base::Context& ctx, PreflightResult& result,
                                         std::shared_ptr<StagingRootLease> lease, base::RandomSource* random) {
  detail::VerifiedArchive* archive = result.archive_.get();
  // Progress starts before revalidation; with no retained archive its total is zero.
  auto shown = zip::Start(result.progress_, "staging archive", archive != nullptr ? archive->size : 0);
  if (auto st = Revalidate(result, archive); !st) return Fail(st.error());
  if (result.staging_root_.empty() || !result.free_space_) {
    return Fail("backup archive has no controlled staging reservation");
  }
  const std::string& root = result.staging_root_;
  // With a lease, the caller shares a root that is already open; without one, the private root is
  // created and opened here and wrapped in a new lease.
  if (lease) {
    if (auto st = lease->Retain(root); !st) return Fail(st.error());
  } else {
    if (auto st = safeio::EnsurePrivateDirectory(root); !st) {
      return Fail(Errorf("create private restore staging root: %w", st.error()));
    }
    auto opened = safeio::OpenPrivateDirectory(root, true);
    if (!opened || !opened->found || !opened->handle) return Fail("open private restore staging root");
    lease = std::make_shared<StagingRootLease>(root, std::move(opened->handle));
  }
  // From here the reference is released again when staging fails.
  StagedArchive staged;
  staged.lease_ = lease;
  // Before the file exists only the lease reference is given back; once it is open, Close removes
  // the file and releases the reference as well.
  auto fail = [&](std::string message) -> base::Result<StagedArchive> {
    if (staged.open_) {
      (void)staged.Close();
    } else {
      (void)lease->Release();
      staged.lease_.reset();
    }
    return Fail(std::move(message));
  };

  auto free = result.free_space_(root);
  if (!free) return fail("check private restore staging capacity");
  // The staged copy needs room for the whole archive in the staging root.
  if (*free < archive->size) return fail("insufficient free disk space for private restore staging archive");

  base::SystemRandom system_random;
  base::RandomSource& names = random != nullptr ? *random : system_random;
  // Up to eight random names; a name that already exists (created is false) simply moves on to the
  // next attempt.
  for (int attempt = 0; attempt < 8 && !staged.open_; ++attempt) {
    auto hex = base::RandomHex(names, 16);
    if (!hex) return fail("create private restore staging archive");
    const std::string name = "archive-" + *hex + ".zip";
    auto created = lease->Handle()->CreateRegularFile(name);
    if (!created) return fail("create private restore staging archive");
    if (!created->created) continue;
    staged.file_ = std::move(created->file);
    staged.name_ = name;
    staged.path_ = config::JoinPath({root, name});
    staged.open_ = true;
  }
  if (!staged.open_) return fail("create private restore staging archive");

  // Copies from the retained descriptor by offset from the start, never from the path.
  const int in = archive->file.Get();
  Sha256 hash;
  std::vector<char> buffer(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    // On cancellation Close runs directly, and the context's own error is returned.
    if (auto err = ctx.Err()) {
      (void)staged.Close();
      return Fail(*err);
    }
    auto n = ReadSomeAt(in, buffer.data(), buffer.size(), total);
    if (!n) return fail("read verified backup archive for staging");
    if (*n == 0) break;
    total += *n;
    // More bytes than preflight measured means the file grew.
    if (total > archive->size) return fail("backup archive changed after preflight");
    if (!WriteAll(staged.file_.Get(), buffer.data(), *n)) return fail("write private restore staging archive");
    hash.Update(std::string_view(buffer.data(), *n));
    if (shown) shown->Add(*n);
  }
  const std::string raw = hash.Finish();
  if (raw.empty()) return fail("hash private restore staging archive");
  // The copy's length and digest must equal preflight's, which proves the staged bytes are the
  // verified ones.
  if (total != archive->size || FormatDigest(raw) != archive->digest) {
    return fail("backup archive changed after preflight");
  }
  // Synced to disk, then rewound so the caller reads the copy from its start.
  if (::fsync(staged.file_.Get()) != 0) return fail("sync private restore staging archive");
  if (::lseek(staged.file_.Get(), 0, SEEK_SET) < 0) return fail("rewind private restore staging archive");
  return staged;
}

base::Result<std::pair<StagedArchive, StagedArchive>> stageArchives(const base::Context& ctx,
                                                                    PreflightResult& first,
                                                                    PreflightResult& second) {
  using Pair = std::pair<StagedArchive, StagedArchive>;
  const std::string& root = first.staging_root_;
  // Whatever keeps the two from sharing a root is reported as one after the
  // other would: first's own error, else the missing lease.
  if (!Revalidate(first, first.archive_.get()) || root.empty() || !first.free_space_ ||
      root != second.staging_root_) {
    // Staging first alone yields its own error when it has one; if it succeeds, its copy is closed
    // again and the missing shared root is reported instead.
    auto staged = stageArchive(ctx, first);
    if (!staged) return Fail(staged.error());
    (void)staged->Close();
    return Fail("private restore staging root is unavailable");
  }
  if (auto st = safeio::EnsurePrivateDirectory(root); !st) {
    return Fail(Errorf("create private restore staging root: %w", st.error()));
  }
  auto opened = safeio::OpenPrivateDirectory(root, true);
  if (!opened || !opened->found || !opened->handle) return Fail("open private restore staging root");
  // This reference is released once both copies hold their own.
  auto lease = std::make_shared<StagingRootLease>(root, std::move(opened->handle));

  // One progress line on the terminal: second's copy runs silent.
  zip::ProgressFactory second_progress = std::exchange(second.progress_, nullptr);
  std::optional<base::Result<StagedArchive>> second_staged;
  // Second is staged with the shared lease on its own thread; if no thread can start, it runs
  // after first on this one.
  const auto stage_second = [&] { second_staged = stageArchive(ctx, second, lease); };
  std::thread beside;
  try {
    beside = std::thread(stage_second);
  } catch (const std::system_error&) {
  }
  auto first_staged = stageArchive(ctx, first, lease);
  if (beside.joinable()) {
    beside.join();
  } else {
    stage_second();
  }
  second.progress_ = std::move(second_progress);
  (void)lease->Release();

  if (first_staged && *second_staged) return Pair(std::move(*first_staged), std::move(**second_staged));
  std::vector<base::Error> errors;
  if (!first_staged) errors.push_back(first_staged.error());
  // When both fail with the same message it is reported once.
  if (!*second_staged && (errors.empty() || errors.front().Message() != second_staged->error().Message())) {
    errors.push_back(second_staged->error());
  }
  // On failure any copy that did succeed is closed, which removes its file.
  if (first_staged) (void)first_staged->Close();
  if (*second_staged) (void)(*second_staged)->Close();
  return Fail(base::Join(std::move(errors)));
}

// ---- Reading verified entries

namespace {

class VerifyingReader final : public MemberReader {
 public:
  VerifyingReader(std::unique_ptr<MemberReader> inner, const ArchiveEntryMetadata& entry)
      : inner_(std::move(inner)), size_(entry.Size), digest_(entry.SHA256) {}

  // Counts and hashes every read and fails as soon as the count passes the size. A zero-byte read
  // into a non-empty buffer is the end of the stream, and only then are the final size and digest
  // compared; a zero-byte read into an empty buffer is not taken as the end.
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    auto n = inner_->Read(buffer);
    if (!n) return n;
    count_ += *n;
    if (count_ > static_cast<std::uint64_t>(size_)) return Fail("backup archive changed after preflight");
    hash_.Update(std::string_view(buffer.data(), *n));
    if (*n == 0 && !buffer.empty() &&
        (count_ != static_cast<std::uint64_t>(size_) || FormatDigest(hash_.Finish()) != digest_)) {
      return Fail("backup archive changed after preflight");
    }
    return n;
  }

 private:
  std::unique_ptr<MemberReader> inner_;
  std::int64_t size_;
  std::string digest_;
  std::uint64_t count_ = 0;
  Sha256 hash_;
};

}  // namespace

// The first member whose name exactly equals the entry's path is opened and wrapped; the wrapper
// compares it with the measured size and digest.
base::Result<std::unique_ptr<MemberReader>> OpenVerifiedEntry(const ZipReader& zip, const ArchiveEntryMetadata& entry) {
  const auto& members = zip.Members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].Name != entry.Path) continue;
    auto reader = zip.OpenMember(i);
    if (!reader) return Fail(Errorf("open verified archive member %q: %w", entry.Path, reader.error()));
    return std::unique_ptr<MemberReader>(std::make_unique<VerifyingReader>(std::move(*reader), entry));
  }
  return Fail(Errorf("verified archive is missing %q", entry.Path));
}

// ---- Target validation

namespace {

ArchiveEntryMetadata AsMetadata(const Entry& entry) {
  return ArchiveEntryMetadata{entry.Path,       entry.Kind,   entry.Owner, entry.LogicalName, entry.SourcePath,
                              entry.Size,       entry.SHA256, entry.Mode,  entry.Sensitive};
}

// Canonical, a parent that is a directory reached without links, and a
// target that is absent or a regular file with exactly one link: the same
// rules that file replacement applies.
bool SafeTarget(const std::string& target) {
  // The realpath of the parent must equal the parent itself, so no component of it is a link.
  if (!safeio::ValidateCanonicalPath(target) || target == "/") return false;
  const std::string parent = config::DirName(target);
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr || parent != resolved) return false;
  struct stat dir{};
  if (::lstat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  struct stat st{};
  // An absent target (ENOENT) is accepted; any other lstat failure refuses it.
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
  // A link count of exactly one refuses a regular file that is hard-linked elsewhere.
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

// Volume entries are skipped. An archived entry needs a target the File resolver gives and
// SafeTarget accepts. A non-archived external-secret reference must pass External, and the file at
// its source path must still have the recorded size and digest; other non-archived entries are
// skipped.
base::Status ValidateRestoreTargets(const config::Installation& installation, const Manifest& manifest,
                                    const TargetResolvers& resolvers) {
  if (!resolvers.File || !resolvers.External) return Fail("backup preflight dependencies are incomplete");
  for (const Entry& entry : manifest.Entries) {
    if (entry.Kind == kKindVolume) continue;
    const ArchiveEntryMetadata meta = AsMetadata(entry);
    if (entry.Archived) {
      auto target = resolvers.File(installation, meta);
      if (!target || !SafeTarget(*target)) return Fail("restore target ownership or permissions are invalid");
      continue;
    }
    if (entry.Kind != kKindExternalSecretReference) continue;
    if (!resolvers.External(installation, meta)) return Fail("restore external prerequisite is invalid");
    // The source file is read with the recorded size as the bound; its length must then equal that
    // size exactly.
    auto bytes = safeio::ReadCanonicalRegular(entry.SourcePath, entry.Size);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != entry.Size) {
      return Fail("restore external prerequisite is unavailable or unsafe");
    }
    Sha256 hash;
    hash.Update(*bytes);
    if (FormatDigest(hash.Finish()) != entry.SHA256) return Fail("restore external prerequisite has changed");
  }
  return {};
}

}  // namespace krv::backuparchive
