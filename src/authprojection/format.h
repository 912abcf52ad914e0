#pragma once

// The byte formats of the runtime authentication projection: the snapshot of
// the canonical documents and its content hash, the selector file CURRENT and
// the per-generation manifest.json. Both JSON documents are compact, keys in
// a fixed order, one final newline; a reader accepts only documents that
// re-encode to exactly the bytes it read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace krv::authprojection {

// "authentication runtime projection integrity failure": every failure of the store.
const base::Error& ErrIntegrity();
// "authentication runtime projection is blocked": Inspect of a blocked projection.
const base::Error& ErrBlocked();

inline constexpr std::int64_t kMaxDocumentBytes = 1048576;  // auth.yaml, users.yaml
inline constexpr std::int64_t kMaxMetadataBytes = 4096;     // CURRENT, manifest.json
inline constexpr std::size_t kMaxPreviousGenerations = 2;

inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeOIDC = "oidc";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateBlocked = "blocked";

// Exactly n characters of lower-case hexadecimal.
bool ValidHex(std::string_view text, std::size_t n);
// 64 lower-case hexadecimal digits.
inline bool ValidGeneration(std::string_view text) { return ValidHex(text, 64); }
// 32 lower-case hexadecimal digits.
inline bool ValidTransaction(std::string_view text) { return ValidHex(text, 32); }

// Lower-case hexadecimal SHA-256 of bytes.
std::string SHA256Hex(std::string_view bytes);

// The canonical authentication documents and their content address.
struct Snapshot {
  std::string Mode;               // "local" or "oidc"
  std::string Auth;               // exact bytes of auth.yaml
  std::string Users;              // exact bytes of users.yaml; empty in OIDC mode
  std::string AuthSHA256;         // hex SHA-256 of Auth
  std::string UsersSHA256;        // hex SHA-256 of Users, "-" in OIDC mode
  std::string Generation;         // 64 hex digits naming the generation
  std::string CanonicalRevision;  // "sha256:" + Generation

  bool operator==(const Snapshot&) const = default;
};

// Builds the snapshot of the given documents. Local mode requires users bytes,
// OIDC mode forbids them; each document is at most kMaxDocumentBytes.
base::Result<Snapshot> NewSnapshot(std::string_view mode, std::string_view auth,
                                   std::string_view users);
// A snapshot handed in by a caller: recomputing it from its bytes must give
// the same hashes, generation and revision.
base::Status ValidateSnapshot(const Snapshot& snapshot);

// The selector file CURRENT. Keys: version, state, transaction, generation
// (omitted when empty), previousGenerations (omitted when empty).
struct Selector {
  std::int64_t Version = 1;
  std::string State;        // "ready" or "blocked"
  std::string Transaction;  // 32 hex digits
  std::string Generation;   // ready only
  std::vector<std::string> PreviousGenerations;  // ready only, at most 2

  bool operator==(const Selector&) const = default;
};

base::Status ValidateSelector(const Selector& selector);
base::Result<std::string> EncodeSelector(const Selector& selector);
base::Result<Selector> DecodeSelector(std::string_view bytes);

struct ManifestFile {
  std::string Name;  // "auth.yaml" or "users.yaml"
  std::int64_t Size = 0;
  std::string SHA256;

  bool operator==(const ManifestFile&) const = default;
};

// manifest.json of one generation. Keys: version, generation, mode,
// canonicalRevision, files (name, size, sha256).
struct Manifest {
  std::int64_t Version = 1;
  std::string Generation;
  std::string Mode;
  std::string CanonicalRevision;
  std::vector<ManifestFile> Files;  // auth.yaml, then users.yaml in local mode

  bool operator==(const Manifest&) const = default;
};

Manifest NewManifest(const Snapshot& snapshot);
base::Result<std::string> EncodeManifest(const Manifest& manifest);
base::Result<Manifest> DecodeManifest(std::string_view bytes);

}  // namespace krv::authprojection
