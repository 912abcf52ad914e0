/*
 * Turns a release manifest file into a checked Manifest and back into JSON. LoadManifest reads the
 * file with a size cap, DecodeManifest maps each JSON key onto a field with strict types and
 * refuses unknown keys, Validate enforces the field rules, and then every packaged file beside the
 * manifest is read and its SHA-256 compared with the listed digest. Every failure along this path
 * is ErrManifestInvalid(), so callers cannot tell which step refused. ToJSON writes the fields
 * back in a fixed key order.
 */
#include "preflight/manifest.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "config/pathutil.h"
#include "jsonutil/json.h"
#include "safeio/files.h"

namespace krv::preflight {
namespace {

// Read caps: 1 MiB for the manifest and 32 MiB for each packaged file; a release may list at most
// 256 files and 8 Compose files.
constexpr std::int64_t kManifestLimit = 1048576;
constexpr std::int64_t kPackagedFileLimit = 33554432;
constexpr std::size_t kMaxFiles = 256;
constexpr std::size_t kMaxCompose = 8;

using Json = nlohmann::json;

// Accepts lower-case hex only, the form Sha256Hex produces, so the digest comparison in
// LoadManifest can be a plain string compare.
bool IsHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool DecodeString(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

// Rejects floats, and unsigned JSON values above INT64_MAX that the signed conversion would
// otherwise wrap.
bool DecodeInt(const Json& j, std::int64_t& out) {
  if (!j.is_number_integer()) return false;
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  out = j.get<std::int64_t>();
  return true;
}

// A negative JSON number is integer but not unsigned, so it is refused here.
bool DecodeUnsigned(const Json& j, std::uint64_t& out) {
  if (!j.is_number_unsigned()) return false;
  out = j.get<std::uint64_t>();
  return true;
}

bool DecodeSmallInt(const Json& j, int& out) {
  std::int64_t v = 0;
  if (!DecodeInt(j, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// On a non-string element it returns false and leaves a partial list; DecodeManifest then discards
// the whole Manifest.
bool DecodeStringList(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  for (const Json& e : j) {
    std::string s;
    if (!DecodeString(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

bool DecodeStringMap(const Json& j, std::map<std::string, std::string>& out) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    std::string s;
    if (!DecodeString(value, s)) return false;
    out[key] = std::move(s);
  }
  return true;
}

// A key other than the three known ones leaves good false and refuses the object; absent keys keep
// the zero values Manifest starts with, which Validate then rejects.
bool DecodeRequirements(const Json& j, Requirements& out) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    bool good = false;
    if (key == "cpus") good = DecodeInt(value, out.cpus);
    else if (key == "memory_bytes") good = DecodeUnsigned(value, out.memory_bytes);
    else if (key == "disk_bytes") good = DecodeUnsigned(value, out.disk_bytes);
    if (!good) return false;
  }
  return true;
}

bool DecodeImages(const Json& j, std::map<std::string, std::map<std::string, std::string>>& out) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    std::map<std::string, std::string> platforms;
    if (!DecodeStringMap(value, platforms)) return false;
    out[key] = std::move(platforms);
  }
  return true;
}

// The whole string must be the registry host, a lower-case repository path and a sha256 digest of
// 64 hex digits; a tag without a digest does not match.
bool ValidReference(const std::string& reference) {
  static const re2::RE2 pattern(std::string(kRegistryHost) +
                                "/[a-z0-9][a-z0-9._/-]*@sha256:[a-f0-9]{64}");
  return re2::RE2::FullMatch(reference, pattern);
}

}  // namespace

const base::Error& ErrManifestInvalid() {
  static const base::Error error(
      "release manifest or packaged files are incomplete, incompatible or invalid");
  return error;
}

// The CleanPath comparison refuses any path the cleaner would rewrite, and the ".." checks catch a
// cleaned path that still climbs above its base.
bool SafeRelative(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) {
    return false;
  }
  if (path.front() == '/') return false;
  if (config::CleanPath(path) != path) return false;
  return path != "." && path != ".." && !path.starts_with("../");
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  base::Result<Json> parsed = jsonutil::Parse(text);
  // Any parse failure or a top-level value other than an object is ErrManifestInvalid().
  if (!parsed || !parsed->is_object()) return base::Fail(ErrManifestInvalid());
  Manifest m;
  // Absent keys keep their zero defaults, which Validate later rejects, so every field is
  // effectively required.
  for (const auto& [key, value] : parsed->items()) {
    bool good = false;
    if (key == "schema_version") good = DecodeSmallInt(value, m.schema_version);
    else if (key == "version") good = DecodeString(value, m.version);
    else if (key == "revision") good = DecodeString(value, m.revision);
    else if (key == "validator_protocol") good = DecodeSmallInt(value, m.validator_protocol);
    else if (key == "requirements") good = DecodeRequirements(value, m.requirements);
    else if (key == "components") good = DecodeStringList(value, m.components);
    else if (key == "images") good = DecodeImages(value, m.images);
    else if (key == "files") good = DecodeStringMap(value, m.files);
    else if (key == "compose") good = DecodeStringList(value, m.compose);
    if (!good) return base::Fail(ErrManifestInvalid());
  }
  return m;
}

base::Status Validate(const Manifest& m) {
  static const re2::RE2 version_pattern(R"([0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?)");
  static const re2::RE2 revision_pattern("[a-f0-9]{40}");
  // A default Requirements is the floor: at least 2 CPUs, 4 GiB of memory and 10 GiB of disk.
  const Requirements minimum;
  bool good = m.schema_version == 1 && re2::RE2::FullMatch(m.version, version_pattern) &&
              re2::RE2::FullMatch(m.revision, revision_pattern) && m.validator_protocol == 1 &&
              m.requirements.cpus >= minimum.cpus &&
              m.requirements.memory_bytes >= minimum.memory_bytes &&
              m.requirements.disk_bytes >= minimum.disk_bytes;
  for (std::string_view component : {"pi", "catalog-migrations", "workspace-maintenance"}) {
    good = good && Contains(m.components, component);
  }
  // Exactly as many image entries as kImageComponents, each of them looked up by name, so an extra
  // or misnamed component fails.
  good = good && m.images.size() == std::size(kImageComponents);
  for (std::string_view component : kImageComponents) {
    auto it = m.images.find(std::string(component));
    if (!good || it == m.images.end() || it->second.empty()) {
      good = false;
      break;
    }
    // Every platform key must be linux/amd64 or linux/arm64 with a digest-pinned reference.
    for (const auto& [platform, reference] : it->second) {
      good = good && (platform == "linux/amd64" || platform == "linux/arm64") &&
             ValidReference(reference);
    }
  }
  good = good && !m.files.empty() && m.files.size() <= kMaxFiles;
  for (const auto& [path, digest] : m.files) {
    good = good && SafeRelative(path) && IsHex64(digest);
  }
  good = good && !m.compose.empty() && m.compose.size() <= kMaxCompose;
  // Each Compose entry must also be listed in files, so it is hash-checked when loaded.
  for (const std::string& entry : m.compose) good = good && m.files.contains(entry);
  if (!good) return base::Fail(ErrManifestInvalid());
  return {};
}

base::Result<Manifest> LoadManifest(const std::string& path) {
  base::Result<std::string> text = safeio::ReadCanonicalRegular(path, kManifestLimit);
  if (!text) return base::Fail(ErrManifestInvalid());
  base::Result<Manifest> manifest = DecodeManifest(*text);
  // A decode failure already carries ErrManifestInvalid() and is returned unchanged.
  if (!manifest) return manifest;
  if (!Validate(*manifest)) return base::Fail(ErrManifestInvalid());
  // Packaged paths resolve against the manifest's own directory; Validate has already made each
  // one a SafeRelative path.
  const std::string directory = config::DirName(path);
  for (const auto& [relative, digest] : manifest->files) {
    base::Result<std::string> content =
        safeio::ReadCanonicalRegular(config::JoinPath({directory, relative}), kPackagedFileLimit);
    // An unreadable file, one over the cap, or any digest mismatch stops at the first such file.
    if (!content || Sha256Hex(*content) != digest) return base::Fail(ErrManifestInvalid());
  }
  return manifest;
}

// ordered_json keeps insertion order, so the top-level and requirements keys appear as written
// here, while images and files follow std::map key order.
nlohmann::ordered_json ToJSON(const Manifest& m) {
  nlohmann::ordered_json j;
  j["schema_version"] = m.schema_version;
  j["version"] = m.version;
  j["revision"] = m.revision;
  j["validator_protocol"] = m.validator_protocol;
  nlohmann::ordered_json requirements;
  requirements["cpus"] = m.requirements.cpus;
  requirements["memory_bytes"] = m.requirements.memory_bytes;
  requirements["disk_bytes"] = m.requirements.disk_bytes;
  j["requirements"] = std::move(requirements);
  j["components"] = m.components;
  nlohmann::ordered_json images = nlohmann::ordered_json::object();
  for (const auto& [component, platforms] : m.images) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [platform, reference] : platforms) p[platform] = reference;
    images[component] = std::move(p);
  }
  j["images"] = std::move(images);
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [file, digest] : m.files) files[file] = digest;
  j["files"] = std::move(files);
  j["compose"] = m.compose;
  return j;
}

}  // namespace krv::preflight
