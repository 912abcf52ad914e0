#pragma once

// The authentication configuration directory: auth.yaml (Config), users.yaml
// (the local registry), the advisory lock that serialises writers, the locked
// read-modify-write of the registry, the configuration revision and the
// exact bytes from which the runtime projection is built.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authconfig/users.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "config/yaml_strict.h"

namespace krv::authconfig {

inline constexpr std::string_view kAuthFile = "auth.yaml";
inline constexpr std::string_view kUsersFile = "users.yaml";
inline constexpr std::string_view kLockFile = ".auth.lock";
inline constexpr std::int64_t kMaxDocumentBytes = 1048576;
inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeOIDC = "oidc";

struct SessionConfig {
  std::uint64_t RegularTtlSeconds = 0;
  std::uint64_t RegularIdleSeconds = 0;
  std::uint64_t RememberTtlSeconds = 0;
  std::uint64_t RememberIdleSeconds = 0;
  std::uint64_t OIDCTtlSeconds = 0;
  bool operator==(const SessionConfig&) const = default;
};

// The values auth configure writes.
SessionConfig DefaultSessionConfig();

struct LocalConfig {
  std::string UsersFile;
  bool operator==(const LocalConfig&) const = default;
};

struct OIDCConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecretRef;
  std::vector<std::string> Scopes;
  std::string GroupsClaim;
  bool operator==(const OIDCConfig&) const = default;
};

struct GroupCatalogConfig {
  std::string Driver;
  std::string BaseURL;
  std::string APITokenRef;
  bool operator==(const GroupCatalogConfig&) const = default;
};

struct AuthorizationConfig {
  std::map<std::string, std::vector<std::string>> GroupRoles;
  bool operator==(const AuthorizationConfig&) const = default;
};

struct Config {
  std::int64_t Version = 0;
  std::string Mode;
  std::string PublicURL;
  SessionConfig Session;
  LocalConfig Local;
  OIDCConfig OIDC;
  GroupCatalogConfig GroupCatalog;
  AuthorizationConfig Authorization;
  bool operator==(const Config&) const = default;
};

// The document form of auth.yaml (empty sub-records left out);
// ErrConfigInvalid() when a text is not valid UTF-8.
base::Result<std::string> EncodeConfig(const Config& config);
// Strict decoding of one auth.yaml document; ErrConfigInvalid() on any problem.
base::Result<Config> DecodeConfig(std::string_view bytes);
// version 1, a known mode, and usersFile "users.yaml" in local mode.
bool ValidConfig(const Config& config);

bool DecodeNode(const config::YamlNode& node, Config& out, config::DecodeErrors& errors);

// A loaded configuration directory; the registry only in local mode.
struct Loaded {
  Config Configuration;
  std::optional<Registry> Users;
};

// Loads and validates the directory's documents. Validation failures are
// ErrConfigInvalid(); file-safety failures keep their own error ("unsafe file").
base::Result<Loaded> Load(const std::string& directory);

// Reads a private regular file of at most 1 MiB, checked before and after,
// with the name proven to still describe the same file.
base::Result<std::string> ReadPrivateFile(const std::string& path);

// The exact canonical bytes of the two documents, checked as Load checks them.
struct CanonicalBytes {
  std::string Mode;
  std::string Auth;
  std::string Users;  // empty in OIDC mode
};
base::Result<CanonicalBytes> LoadSnapshotBytes(const std::string& directory);

// "sha256:" and the hex SHA-256 of auth.yaml's bytes, followed in local mode
// by those of users.yaml.
base::Result<std::string> ConfigRevision(const std::string& directory, std::string_view mode);

// The directory's advisory writer lock, held until Release or destruction.
class AuthLock {
 public:
  AuthLock() = default;
  explicit AuthLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~AuthLock() { Release(); }
  AuthLock(AuthLock&&) noexcept = default;
  AuthLock& operator=(AuthLock&&) noexcept = default;
  bool Held() const { return fd_.Valid(); }
  // Unlocks and closes; false when unlocking or closing failed.
  bool Release();

 private:
  base::UniqueFd fd_;
};

// Takes .auth.lock (creating it empty and private when missing), polling every
// 10 ms while another process holds it, until ctx ends (ErrConfigInvalid()).
base::Result<AuthLock> AcquireLock(const base::Context& ctx, const std::string& directory);

using UsersMutation = std::function<base::Status(Registry&)>;

// Test seams of MutateUsers: random feeds the temporary's name; after_step is
// called with "locked", "loaded", "mutated" and "written".
struct MutateOptions {
  base::RandomSource* random = nullptr;
  std::function<void(std::string_view step)> after_step;
};

// Under the lock (waiting as long as it takes), removes the temporaries that
// killed writers left in the directory, loads the local registry,
// applies mutation, checks and completes the change and atomically replaces
// users.yaml. A failing mutation's error is returned unchanged and nothing is
// written; every other refusal is ErrConfigInvalid() or the file error.
base::Status MutateUsers(const std::string& directory, const UsersMutation& mutation,
                         const MutateOptions& options = {});

}  // namespace krv::authconfig
