#pragma once

// The release manifest: the images, packaged files and Compose files of one
// published release, with the host requirements it carries.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace krv::preflight {

struct Requirements {
  std::int64_t cpus = 2;
  std::uint64_t memory_bytes = 4294967296ULL;
  std::uint64_t disk_bytes = 10737418240ULL;
  bool operator==(const Requirements&) const = default;
};

struct Manifest {
  int schema_version = 0;
  std::string version;
  std::string revision;
  int validator_protocol = 0;
  Requirements requirements{0, 0, 0};
  std::vector<std::string> components;
  // component -> platform -> image reference
  std::map<std::string, std::map<std::string, std::string>> images;
  // relative path -> SHA-256 hex digest
  std::map<std::string, std::string> files;
  std::vector<std::string> compose;
  bool operator==(const Manifest&) const = default;
};

// The registry host every released image reference names.
inline constexpr std::string_view kRegistryHost = "docker.io";
// The image components of a release, in check order.
inline constexpr std::string_view kImageComponents[] = {"core", "frontend", "catalog", "qdrant",
                                                        "embedding"};

// "release manifest or packaged files are incomplete, incompatible or invalid"
const base::Error& ErrManifestInvalid();

// Decodes manifest text: exactly one JSON object, unknown keys refused,
// nothing after it. Not validated.
base::Result<Manifest> DecodeManifest(std::string_view text);

// Checks every rule of the manifest's fields.
base::Status Validate(const Manifest& manifest);

// Reads, decodes and validates the manifest at path (absolute, canonical, no
// links) and verifies the SHA-256 of every packaged file beside it. Every
// failure is ErrManifestInvalid().
base::Result<Manifest> LoadManifest(const std::string& path);

// The manifest with its keys in their published order.
nlohmann::ordered_json ToJSON(const Manifest& manifest);

// A relative path that stays below its base: non-empty, no backslash or
// colon, not absolute, already clean, and not "." or ".." or below "..".
bool SafeRelative(std::string_view path);

// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(std::string_view bytes);

}  // namespace krv::preflight
