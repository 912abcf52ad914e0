#pragma once

// The backup manifest ("manifest.json", the last member of every backup
// archive) and the two path rules of the archive format.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace krv::config {
struct Installation;
}

namespace krv::backuparchive {

// Member paths and kinds of the archive layout.
inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindVolume = "volume";
inline constexpr std::string_view kKindExternalSecret = "external-secret";
inline constexpr std::string_view kKindExternalSecretReference = "external-secret-reference";
inline constexpr std::string_view kOwnerInstallation = "installation";
inline constexpr std::string_view kOwnerExternalSecret = "external-secret";
inline constexpr std::string_view kOwnerAuthenticationConfiguration = "authentication-configuration";
// Largest manifest member: 16 MiB.
inline constexpr std::int64_t kMaxManifestBytes = 16 * 1024 * 1024;

// An instant with nanosecond precision over the years 0001..9999 and the UTC
// offset it was written with. The default value is the zero time
// (0001-01-01T00:00:00Z), which no manifest may carry.
class Timestamp {
 public:
  Timestamp() = default;
  // The instant of a wall-clock reading, in UTC.
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t);
  // RFC 3339 ("2025-01-02T03:04:05.123Z", "...+02:00"); the offset is kept.
  static base::Result<Timestamp> Parse(std::string_view text);

  // The same instant in UTC.
  Timestamp UTC() const;
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  bool IsUTC() const { return offset_seconds_ == 0; }
  // RFC 3339 with the fraction's trailing zeros removed, in the kept offset
  // ("Z" for UTC).
  std::string Format() const;
  // Seconds since the Unix epoch and the nanoseconds within that second.
  std::int64_t UnixSeconds() const;
  std::int32_t Nanoseconds() const { return nanos_; }
  int OffsetSeconds() const { return offset_seconds_; }

  // Same instant and same offset.
  bool operator==(const Timestamp&) const = default;

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  std::int32_t offset_seconds_ = 0;
};

struct ImageIdentity {
  std::string Service;
  std::string Reference;
  std::string ID;  // empty when the service had no container
  bool operator==(const ImageIdentity&) const = default;
};

struct VolumeMetadata {
  std::string LogicalName;
  std::string Name;  // the Docker volume name
  std::string Driver;
  std::map<std::string, std::string> Labels;
  bool operator==(const VolumeMetadata&) const = default;
};

struct Entry {
  std::string Path;
  std::string Kind;
  std::string Owner;
  std::string LogicalName;  // volume entries
  std::string SourcePath;   // external kinds: the absolute host path
  std::string SHA256;       // "sha256:" + 64 lower-case hex digits
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;   // permission bits; 0 for references
  bool Archived = false;
  bool Sensitive = false;
  bool operator==(const Entry&) const = default;
};

// The manifest record. Empty arrays are written as JSON null.
struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string InstallationID;
  Timestamp CreatedAt;
  std::string SourceRevision;
  bool IncludesSecrets = false;
  std::string ComposeProject;
  std::vector<ImageIdentity> Images;
  std::vector<VolumeMetadata> Volumes;
  std::vector<Entry> Entries;

  bool operator==(const Manifest&) const = default;

  // Normalizes (UTC time, cleaned paths), sorts and validates in place. On
  // failure the record may be partly normalized; discard it.
  base::Status Finalize();
  base::Status Validate() const;
  // The finalized copy as indented JSON with a trailing newline; this record
  // is not changed.
  base::Result<std::string> JSON() const;
};

// What restore knows about one archived entry after its member was matched
// and measured; restore works from this, never from the manifest's claims.
struct ArchiveEntryMetadata {
  std::string Path;
  std::string Kind;
  std::string Owner;
  std::string LogicalName;
  std::string SourcePath;
  std::int64_t Size = 0;   // measured member length
  std::string SHA256;      // measured digest
  std::uint32_t Mode = 0;  // the member's permission bits
  bool Sensitive = false;
  bool operator==(const ArchiveEntryMetadata&) const = default;
};

// Decodes exactly one JSON manifest (unknown keys refused, white space only
// after it) and finalizes it. On failure the result is an error only.
base::Result<Manifest> DecodeManifest(std::string_view bytes);

// The lenient rule for manifest paths: backslashes become "/", the path is
// cleaned lexically and must stay inside the archive.
base::Result<std::string> normalizeArchivePath(std::string_view path);

// The strict rule for ZIP member names, raw manifest paths and names inside
// volume tar streams: nothing is rewritten, and anything that cleaning would
// change, an absolute path, a backslash, a NUL or invalid UTF-8 is refused.
base::Result<std::string> validateArchiveMemberPath(std::string_view path);

// The installation's ID: the base name of the directory that holds the
// descriptor. Fails with "installation ID is invalid" when it is empty, ".",
// ".." or holds "/" or "\".
base::Result<std::string> InstallationID(const config::Installation& installation);

// "sha256:" + 64 lower-case hex digits of the 32-byte digest.
std::string FormatDigest(std::string_view raw_digest);

}  // namespace krv::backuparchive
