// Paths and Compose arguments derived from an Installation record.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/format.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "safeio/files.h"

namespace krv::config {
namespace {

// Upper bound on distinct secret paths; repeated values count once because they go through a set.
constexpr std::size_t kMaxSecretFiles = 32;

// Returns the raw digest bytes, 32 for SHA-256, not hex; the caller encodes them.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest; with SHA-256 it only fails on allocation failure.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // Casting to unsigned char first avoids passing a negative value to toupper, which is undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Linear search keeps first-seen order, so callers get their insertion order without duplicates.
void AppendUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Hashes Path as stored, with no cleaning, and keeps the first six digest bytes, giving 12 hex
// digits after the prefix; two spellings of one descriptor path therefore name two projects.
std::string Installation::ProjectName() const {
  std::string digest = Sha256(Path);
  digest.resize(6, '\0');
  return "korvane-" + base::HexEncode(digest);
}

std::string Installation::GeneratedDirectory() const { return JoinPath({DirName(Path), "generated"}); }

std::string Installation::GeneratedModelCatalogPath() const {
  return JoinPath({GeneratedDirectory(), "catalog.json"});
}

std::string Installation::GeneratedPiModelsPath() const {
  return JoinPath({GeneratedDirectory(), "pi", "models.json"});
}

std::string Installation::GeneratedPiSettingsPath() const {
  return JoinPath({GeneratedDirectory(), "pi", "settings.json"});
}

std::string Installation::GeneratedFrontendConfigPath() const {
  return JoinPath({GeneratedDirectory(), "frontend", "config.js"});
}

std::string Installation::ModelProjectionComposePath() const {
  return JoinPath({GeneratedDirectory(), "compose.models.yaml"});
}

// Per-project state lives under ProjectDirectory/.krv, separated by project name, so descriptors
// sharing a project directory keep separate state.
std::string Installation::ControlDirectory() const {
  return JoinPath({ProjectDirectory, ".krv", ProjectName()});
}

std::string Installation::CurrentImageOverridePath() const {
  return JoinPath({ControlDirectory(), "current-image.yaml"});
}

std::string Installation::UpdateStatePath() const { return JoinPath({ControlDirectory(), "update-state.json"}); }

std::string Installation::RestartStatePath() const {
  return JoinPath({ControlDirectory(), "restart-state.json"});
}

std::string Installation::runtimeAuthProjectionComposePath() const {
  return JoinPath({ProjectDirectory, "deploy", "compose.auth-runtime-projection.yaml"});
}

// Order matters because Compose merges later files over earlier ones: base file, profile file,
// user overrides, generated model projection, optional auth projection, then the current image
// override.
std::vector<std::string> Installation::ComposeFiles() const {
  std::vector<std::string> files{
      JoinPath({ProjectDirectory, "compose.yaml"}),
      JoinPath({ProjectDirectory, "deploy", "compose." + Profile + ".yaml"}),
  };
  files.insert(files.end(), Overrides.begin(), Overrides.end());
  files.push_back(ModelProjectionComposePath());
  if (HasRuntimeAuthProjection()) files.push_back(runtimeAuthProjectionComposePath());
  const std::string current_image = CurrentImageOverridePath();
  // lstat does not follow links, so a symbolic link at that path is left out; the check runs on
  // every call, so the result follows the disk at call time.
  struct stat st {};
  if (::lstat(current_image.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(current_image);
  return files;
}

std::vector<std::string> Installation::ComposeArgs(const std::vector<std::string>& extra) const {
  // Seven fixed arguments, then a -f pair per Compose file, then the caller's extras; three files
  // give 13 arguments before extras.
  std::vector<std::string> args{"compose",   "--project-name", ProjectName(), "--project-directory",
                                ProjectDirectory, "--env-file", EnvFile};
  for (const std::string& file : ComposeFiles()) {
    args.push_back("-f");
    args.push_back(file);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

base::Result<std::vector<std::string>> Installation::ComposeArgsWithFinalOverride(
    const std::string& final_override, const std::vector<std::string>& extra) const {
  // Comparing with CleanPath rejects trailing slashes, doubled slashes and . or .. segments; an
  // empty string fails the absolute test.
  if (!IsAbsolutePath(final_override) || final_override != CleanPath(final_override)) {
    return base::Fail("final Compose override must be an absolute canonical path");
  }
  if (auto ok = requireRegularFile(final_override, "final Compose override"); !ok) {
    return std::unexpected(ok.error());
  }
  // Built without extras so the final -f follows every Compose file, including the current image
  // override, and the caller's extras still come last.
  std::vector<std::string> args = ComposeArgs();
  args.push_back("-f");
  args.push_back(final_override);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

base::Result<std::vector<std::string>> Installation::SecretFiles() const {
  // Every failure below returns this one message, whatever step failed.
  const base::Error failure("installation secret declarations could not be read");
  auto bytes = safeio::ReadCanonicalRegular(EnvFile, kEnvironmentFileLimit);
  if (!bytes) return base::Fail(failure);
  auto values = parseComposeDotenv(*bytes);
  if (!values) return base::Fail(failure);
  std::set<std::string> files;
  for (const auto& [key, value] : *values) {
    const std::string upper = Upper(key);
    // Keys are matched case-insensitively on the _FILE or _SOURCE suffix; every other key is
    // ignored.
    if (!EndsWith(upper, "_FILE") && !EndsWith(upper, "_SOURCE")) continue;
    // A single invalid value fails the whole call rather than being skipped.
    if (!safeio::ValidateCanonicalPath(value)) return base::Fail(failure);
    files.insert(value);
    // Checked after insertion, so the 33rd distinct path fails while duplicates never raise the
    // count; the set also returns the paths sorted.
    if (files.size() > kMaxSecretFiles) return base::Fail(failure);
  }
  return std::vector<std::string>(files.begin(), files.end());
}

base::Result<std::vector<std::string>> Installation::PreservationPaths() const {
  // Checked before anything is read, so a non-server installation fails even with an unreadable
  // environment file.
  if (Profile != "server") return base::Fail("data-preserving removal requires a server installation");
  auto values = environmentValues();
  if (!values) return std::unexpected(values.error());
  std::vector<std::string> paths;
  // This order sets both the order of the result and which key an error names first.
  for (const char* key : {"KRV_DATA_ROOT", "KRV_PI_STATE_ROOT", "KRV_WORKSPACE_REGISTRY_ROOT", "KRV_BACKUP_ROOT"}) {
    auto found = values->find(key);
    // A missing key becomes an empty value and goes through the same directory check.
    const std::string value = found == values->end() ? std::string() : found->second;
    if (!requireCanonicalDirectory(value)) {
      return base::Fail(base::Sprintf("%s must identify an existing canonical directory", key));
    }
    AppendUnique(paths, value);
  }
  auto secrets = SecretFiles();
  if (!secrets) return std::unexpected(secrets.error());
  // Secret paths follow the roots; one equal to a root is not repeated.
  for (const std::string& file : *secrets) AppendUnique(paths, file);
  return paths;
}

}  // namespace krv::config
