/*
 * Reads, validates, hashes and rewrites the canonical authentication files. LoadBoth is the single
 * reading path: it checks the directory, reads auth.yaml through ReadPrivateFile, decodes and
 * validates it, and in local mode reads and validates the users file the same way; Load keeps the
 * decoded records and LoadSnapshotBytes the raw bytes. AcquireLock takes an exclusive flock on the
 * lock file in the directory, and MutateUsers holds that lock while it loads, applies a mutation,
 * checks invariants and replaces the users file. ConfigRevision hashes the raw file bytes into a
 * "sha256:" digest.
 */
#include "authconfig/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <openssl/evp.h>

#include "authconfig/errors.h"
#include "authconfig/yaml_records.h"
#include "base/format.h"
#include "safeio/files.h"

namespace krv::authconfig {
namespace {

// Both helpers drop the underlying cause and report only ErrConfigInvalid or ErrUnsafeFile.
std::unexpected<base::Error> Invalid() { return base::Fail(ErrConfigInvalid()); }
std::unexpected<base::Error> Unsafe() { return base::Fail(safeio::ErrUnsafeFile()); }

}  // namespace

// Sub-record decoders: in this namespace so the record reader finds them.
bool DecodeNode(const config::YamlNode& node, SessionConfig& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.SessionConfig", errors);
  Uint64Field regular_ttl, regular_idle, remember_ttl, remember_idle, oidc_ttl;
  reader.Field("regularTtlSeconds", regular_ttl)
      .Field("regularIdleSeconds", regular_idle)
      .Field("rememberTtlSeconds", remember_ttl)
      .Field("rememberIdleSeconds", remember_idle)
      .Field("oidcTtlSeconds", oidc_ttl);
  // The values are copied into out before Finish runs, so out is written even when decoding fails;
  // callers must go by the returned bool.
  out.RegularTtlSeconds = regular_ttl.value;
  out.RegularIdleSeconds = regular_idle.value;
  out.RememberTtlSeconds = remember_ttl.value;
  out.RememberIdleSeconds = remember_idle.value;
  out.OIDCTtlSeconds = oidc_ttl.value;
  // Errors accumulate in errors; the bool is the reader's overall verdict for this mapping.
  return reader.Finish();
}

bool DecodeNode(const config::YamlNode& node, LocalConfig& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.LocalConfig", errors);
  reader.Field("usersFile", out.UsersFile);
  return reader.Finish();
}

bool DecodeNode(const config::YamlNode& node, OIDCConfig& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.OIDCConfig", errors);
  reader.Field("issuer", out.Issuer)
      .Field("clientId", out.ClientID)
      .Field("clientSecretRef", out.ClientSecretRef)
      .Field("scopes", out.Scopes)
      .Field("groupsClaim", out.GroupsClaim);
  return reader.Finish();
}

bool DecodeNode(const config::YamlNode& node, GroupCatalogConfig& out,
                config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.GroupCatalogConfig", errors);
  reader.Field("driver", out.Driver).Field("baseUrl", out.BaseURL).Field("apiTokenRef", out.APITokenRef);
  return reader.Finish();
}

bool DecodeNode(const config::YamlNode& node, AuthorizationConfig& out,
                config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.AuthorizationConfig", errors);
  reader.Map("groupRoles", out.GroupRoles);
  return reader.Finish();
}

namespace {

// Plain concatenation with "/", with no normalisation of name.
std::string Join(const std::string& directory, std::string_view name) {
  return directory + "/" + std::string(name);
}

// Identity by device and inode, used to detect a path that was replaced between two looks at it.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Steps shared by Load and LoadSnapshotBytes: the checked bytes and records.
struct LoadedBytes {
  Loaded records;
  CanonicalBytes bytes;
};

// Order matters: auth.yaml must decode and validate before its mode decides whether a users file
// is read at all. In OIDC mode records.Users and bytes.Users are left unset. Read failures keep
// ReadPrivateFile's error; decode or validation failures become ErrConfigInvalid.
base::Result<LoadedBytes> LoadBoth(const std::string& directory) {
  if (auto dir = safeio::ValidatePrivateDirectory(directory); !dir) return base::Fail(dir.error());
  LoadedBytes out;
  base::Result<std::string> auth = ReadPrivateFile(Join(directory, kAuthFile));
  if (!auth) return base::Fail(auth.error());
  base::Result<Config> config = DecodeConfig(*auth);
  if (!config || !ValidConfig(*config)) return Invalid();
  out.bytes.Mode = config->Mode;
  out.bytes.Auth = std::move(*auth);
  if (config->Mode == kModeLocal) {
    // ValidConfig has already required UsersFile to equal kUsersFile in local mode, so only that
    // fixed name is joined here.
    base::Result<std::string> users = ReadPrivateFile(Join(directory, config->Local.UsersFile));
    if (!users) return base::Fail(users.error());
    base::Result<Registry> registry = DecodeRegistry(*users);
    if (!registry || !ValidateRegistry(*registry)) return Invalid();
    out.records.Users = std::move(*registry);
    out.bytes.Users = std::move(*users);
  }
  // Moved last because config->Mode is still read above.
  out.records.Configuration = std::move(*config);
  return out;
}

}  // namespace

SessionConfig DefaultSessionConfig() {
  return SessionConfig{43200, 7200, 2592000, 604800, 28800};
}

bool DecodeNode(const config::YamlNode& node, Config& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.Config", errors);
  reader.Field("version", out.Version)
      .Field("mode", out.Mode)
      .Field("publicUrl", out.PublicURL)
      .Field("session", out.Session)
      .Field("local", out.Local)
      .Field("oidc", out.OIDC)
      .Field("groupCatalog", out.GroupCatalog)
      .Field("authorization", out.Authorization);
  return reader.Finish();
}

// The session mapping is always written; local, oidc and groupCatalog appear only when they differ
// from a default-constructed value, and authorization only when groupRoles is non-empty, so an
// OIDC config carries no local section.
base::Result<std::string> EncodeConfig(const Config& config) {
  YamlWriter w;
  w.Integer("version", config.Version);
  w.Scalar("mode", config.Mode);
  w.Scalar("publicUrl", config.PublicURL);
  w.BeginMapping("session");
  w.Integer("regularTtlSeconds", config.Session.RegularTtlSeconds);
  w.Integer("regularIdleSeconds", config.Session.RegularIdleSeconds);
  w.Integer("rememberTtlSeconds", config.Session.RememberTtlSeconds);
  w.Integer("rememberIdleSeconds", config.Session.RememberIdleSeconds);
  w.Integer("oidcTtlSeconds", config.Session.OIDCTtlSeconds);
  w.EndMapping();
  if (config.Local != LocalConfig{}) {
    w.BeginMapping("local");
    w.Scalar("usersFile", config.Local.UsersFile);
    w.EndMapping();
  }
  if (config.OIDC != OIDCConfig{}) {
    w.BeginMapping("oidc");
    w.Scalar("issuer", config.OIDC.Issuer);
    w.Scalar("clientId", config.OIDC.ClientID);
    w.Scalar("clientSecretRef", config.OIDC.ClientSecretRef);
    w.ScalarList("scopes", config.OIDC.Scopes);
    w.Scalar("groupsClaim", config.OIDC.GroupsClaim);
    w.EndMapping();
  }
  if (config.GroupCatalog != GroupCatalogConfig{}) {
    w.BeginMapping("groupCatalog");
    w.Scalar("driver", config.GroupCatalog.Driver);
    w.Scalar("baseUrl", config.GroupCatalog.BaseURL);
    w.Scalar("apiTokenRef", config.GroupCatalog.APITokenRef);
    w.EndMapping();
  }
  if (!config.Authorization.GroupRoles.empty()) {
    w.BeginMapping("authorization");
    w.BeginMapping("groupRoles");
    // Groups are written in the map's iteration order, each with its list of roles.
    for (const auto& [group, roles] : config.Authorization.GroupRoles) w.ScalarList(group, roles);
    w.EndMapping();
    w.EndMapping();
  }
  base::Result<std::string> text = w.Finish();
  // Any writer failure is reported as ErrConfigInvalid.
  if (!text) return Invalid();
  return text;
}

// Decodes only; callers must still run ValidConfig, as LoadBoth does.
base::Result<Config> DecodeConfig(std::string_view bytes) {
  Config config;
  if (!DecodeOneDocument(bytes, config)) return Invalid();
  return config;
}

// Only version 1 passes. Local mode further needs usersFile to be exactly kUsersFile: mode local
// with usersFile "other.yaml" returns false. Any mode other than local or OIDC is rejected.
bool ValidConfig(const Config& config) {
  if (config.Version != 1) return false;
  if (config.Mode == kModeLocal) return config.Local.UsersFile == kUsersFile;
  return config.Mode == kModeOIDC;
}

// Validates, records the inode, reads at most kMaxDocumentBytes, then checks that the same inode
// is still at the path and still passes the private-file check, so a file swapped or altered
// during the read is reported as unsafe.
base::Result<std::string> ReadPrivateFile(const std::string& path) {
  if (auto valid = safeio::ValidatePrivateRegular(path); !valid) return base::Fail(valid.error());
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Unsafe();
  base::Result<std::string> bytes = safeio::ReadCanonicalRegular(path, kMaxDocumentBytes);
  if (!bytes) return base::Fail(bytes.error());
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || !SameFile(before, after)) return Unsafe();
  if (!safeio::ValidatePrivateRegular(path)) return Unsafe();
  return bytes;
}

base::Result<Loaded> Load(const std::string& directory) {
  base::Result<LoadedBytes> loaded = LoadBoth(directory);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->records);
}

base::Result<CanonicalBytes> LoadSnapshotBytes(const std::string& directory) {
  base::Result<LoadedBytes> loaded = LoadBoth(directory);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->bytes);
}

// One SHA-256 runs over auth.yaml and then, in local mode only, the users file, so the digest
// depends on both files and their order. No decoding or private-file check happens here; a read
// error is passed on unchanged.
base::Result<std::string> ConfigRevision(const std::string& directory, std::string_view mode) {
  std::vector<std::string> names{std::string(kAuthFile)};
  if (mode == kModeLocal) names.emplace_back(kUsersFile);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return Invalid();
  }
  for (const std::string& name : names) {
    base::Result<std::string> bytes = safeio::ReadCanonicalRegular(Join(directory, name), kMaxDocumentBytes);
    if (!bytes) {
      EVP_MD_CTX_free(md);
      return base::Fail(bytes.error());
    }
    EVP_DigestUpdate(md, bytes->data(), bytes->size());
  }
  // Final sets length to the digest size, 32 bytes for SHA-256, which become 64 hex characters
  // after the prefix.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(md, digest, &length) == 1;
  EVP_MD_CTX_free(md);
  if (!done) return Invalid();
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Releasing twice is harmless: an invalid descriptor reports success. Both the unlock and the
// close must succeed for true.
bool AuthLock::Release() {
  if (!fd_.Valid()) return true;
  const bool unlocked = ::flock(fd_.Get(), LOCK_UN) == 0;
  const bool closed = fd_.Close();
  return unlocked && closed;
}

// An ended ctx fails before any file is touched. A missing lock file is created empty with mode
// 0600; if creation fails, the path is still accepted when it now holds a valid private file,
// which covers another process creating it first.
base::Result<AuthLock> AcquireLock(const base::Context& ctx, const std::string& directory) {
  if (ctx.Done()) return Invalid();
  const std::string path = Join(directory, kLockFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Unsafe();
    if (!safeio::WriteCanonicalNewFile(path, "", 0600) && !safeio::ValidatePrivateRegular(path)) {
      return Unsafe();
    }
  }
  if (auto valid = safeio::ValidatePrivateRegular(path); !valid) return base::Fail(valid.error());
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from waiting when the path is a
  // FIFO; fstat against lstat then confirms that the descriptor is the file at the path.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat named {};
  struct stat opened {};
  if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !SameFile(opened, named)) {
    return Unsafe();
  }
  // Non-blocking attempts every 10 ms until ctx ends; EINTR retries at once, and any error other
  // than EWOULDBLOCK fails at once.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Invalid();
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return Invalid();
  }
  AuthLock lock(std::move(fd));
  // Guards against the file being swapped between validation and locking.
  if (auto reread = ReadPrivateFile(path); !reread) {
    // On failure the lock is released before returning, so a rejected file is never left locked.
    lock.Release();
    return base::Fail(reread.error());
  }
  return lock;
}

base::Status MutateUsers(const std::string& directory, const UsersMutation& mutation,
                         const MutateOptions& options) {
  // A null mutation is refused before any lock is taken or file is read.
  if (!mutation) return Invalid();
  if (auto dir = safeio::ValidatePrivateDirectory(directory); !dir) return base::Fail(dir.error());
  const auto step = [&](std::string_view name) {
    if (options.after_step) options.after_step(name);
  };
  // A writer waits as long as another writer holds the lock.
  base::Result<AuthLock> lock = AcquireLock(base::Context::Background(), directory);
  if (!lock) return base::Fail(lock.error());
  // A writer killed while it replaced users.yaml left a copy of the
  // registry, password hashes and all; no writer lives beside this one now.
  (void)safeio::RemoveLeftoverTemporaries(directory);
  // The step hooks fire in the order locked, loaded, mutated, written, each only after its step
  // succeeded.
  step("locked");
  base::Result<Loaded> loaded = Load(directory);
  if (!loaded) return base::Fail(loaded.error());
  // Only local mode has a users registry to mutate.
  if (loaded->Configuration.Mode != kModeLocal || !loaded->Users) return Invalid();
  step("loaded");
  Registry registry = std::move(*loaded->Users);
  // The copy taken before the mutation lets ApplyMutationInvariants compare the old and new user
  // lists.
  const std::vector<User> before = registry.Users;
  // A failing mutation returns its own error before anything is written, leaving users.yaml as it
  // was.
  if (auto changed = mutation(registry); !changed) return base::Fail(changed.error());
  if (!ApplyMutationInvariants(before, registry)) return Invalid();
  step("mutated");
  base::Result<std::string> encoded = EncodeRegistry(registry);
  if (!encoded) return Invalid();
  const std::string path = Join(directory, loaded->Configuration.Local.UsersFile);
  // The caller's random source is passed on only when one is set; the file is always written with
  // mode 0600.
  base::Status written = options.random != nullptr
                             ? safeio::ReplaceCanonicalRegular(path, *encoded, 0600, *options.random)
                             : safeio::ReplaceCanonicalRegular(path, *encoded, 0600);
  if (!written) return written;
  step("written");
  return {};
}

}  // namespace krv::authconfig
