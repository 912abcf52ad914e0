#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/discovery.h"
#include "config/model_catalog.h"
#include "config/shell.h"

namespace krv::config {

// The descriptor's file name; every selected or discovered descriptor has it.
inline constexpr std::string_view kDescriptorName = "korvane-installation.yaml";

// Byte limit of every read of the installation's environment file.
inline constexpr std::int64_t kEnvironmentFileLimit = 1 << 20;

struct WorkspaceRepository {
  std::string Remote;
  std::string Branch;
  std::string Access;  // "ssh" or "https"; empty when no Git transport is selected
  bool operator==(const WorkspaceRepository&) const = default;
};

// Where the runtime authentication projection is published (server installations).
struct RuntimeProjection {
  std::string Directory;
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  bool operator==(const RuntimeProjection&) const = default;
};

struct Authentication {
  std::string ConfigDirectory;
  std::optional<config::RuntimeProjection> RuntimeProjection;
  bool operator==(const Authentication&) const = default;
};

template <>
inline constexpr std::string_view kYamlTypeName<RuntimeProjection> = "config.RuntimeProjection";

// Strict decoders of the descriptor's sections (unknown keys refused).
bool DecodeNode(const YamlNode& node, WorkspaceRepository& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, RuntimeProjection& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, Authentication& out, DecodeErrors& errors);

// Environment file values: key to value.
using EnvironmentValues = std::map<std::string, std::string>;

// The loaded, validated installation descriptor. A plain value: copy it freely.
// Every path and Compose argument list of an installation comes from its methods.
struct Installation {
  std::string Path;  // the descriptor's absolute, cleaned path
  int SchemaVersion = 0;
  std::string Profile;  // "local" or "server"
  std::string ProjectDirectory;
  std::string EnvFile;
  config::WorkspaceRepository WorkspaceRepository;
  config::Authentication Authentication;
  config::ModelCatalog ModelCatalog;
  config::Shell Shell;
  std::vector<std::string> Overrides;  // cleaned, in declared order

  bool operator==(const Installation&) const = default;

  // Accessors of the authentication settings.
  const std::string& AuthenticationDirectory() const { return Authentication.ConfigDirectory; }
  bool HasRuntimeAuthProjection() const { return Authentication.RuntimeProjection.has_value(); }
  // The runtime projection settings; an empty record (no directory, IDs 0)
  // when HasRuntimeAuthProjection() is false.
  const config::RuntimeProjection& RuntimeAuthProjection() const {
    static const config::RuntimeProjection kNone{};
    return Authentication.RuntimeProjection ? *Authentication.RuntimeProjection : kNone;
  }

  // Derived paths (lexical, nothing is looked up on disk).
  std::string ProjectName() const;  // "korvane-" + 12 hex digits of SHA-256(Path)
  std::string GeneratedDirectory() const;
  std::string GeneratedModelCatalogPath() const;
  std::string GeneratedPiModelsPath() const;
  std::string GeneratedPiSettingsPath() const;
  std::string GeneratedFrontendConfigPath() const;
  std::string ModelProjectionComposePath() const;
  std::string ControlDirectory() const;  // PROJECT/.krv/<ProjectName>
  std::string CurrentImageOverridePath() const;
  std::string UpdateStatePath() const;
  std::string RestartStatePath() const;
  std::string runtimeAuthProjectionComposePath() const;

  // The ordered Compose file list. Includes the current-image override only
  // when it exists as a regular file (not followed through a link).
  std::vector<std::string> ComposeFiles() const;
  // The argument vector for the docker binary: "compose", the project name,
  // project directory, env file and "-f FILE" for every Compose file, then extra.
  std::vector<std::string> ComposeArgs(const std::vector<std::string>& extra = {}) const;
  // ComposeArgs with one more "-f final_override" after every other file.
  // final_override must be an absolute canonical path of a regular file.
  base::Result<std::vector<std::string>> ComposeArgsWithFinalOverride(
      const std::string& final_override, const std::vector<std::string>& extra = {}) const;

  // The sorted, distinct secret file paths declared in the environment file
  // (keys ending in _FILE or _SOURCE, compared upper-cased); at most 32.
  base::Result<std::vector<std::string>> SecretFiles() const;
  // The paths data-preserving removal keeps (server installations only).
  base::Result<std::vector<std::string>> PreservationPaths() const;

  // The parsed environment file (process environment as interpolation lookup).
  base::Result<EnvironmentValues> environmentValues() const;
  // One value of the environment file; empty when unreadable or missing.
  std::string EnvironmentValue(const std::string& key) const;
};

// Loads and validates the descriptor at path for operating an installation.
base::Result<Installation> Load(const std::string& path);
// Loads a prepared, not yet completed descriptor: missing Git transport
// overrides and missing base Compose files are accepted, and the project
// directory must be canonical.
base::Result<Installation> LoadPrepared(const std::string& path);

// The decoding steps of Load applied to descriptor text, without touching the
// file system: exactly one strictly decoded document, then the model catalog
// and shell defaults. Load reports the same errors for the same text.
base::Status DecodeDescriptorText(std::string_view content);

// Parses environment file bytes as a Compose env file; lookup resolves
// variables the file does not define. Any error or warning of the parser is
// "dotenv parsing failed".
base::Result<EnvironmentValues> parseComposeDotenv(std::string_view bytes, const EnvironmentLookup& lookup);
base::Result<EnvironmentValues> parseComposeDotenv(std::string_view bytes);

// The rules a descriptor's workspaceRepository obeys on its own, with the
// loader's messages: all three fields set, a valid branch name, and a remote
// that suits the access ("ssh" or "https"). Setup checks its answers with it
// before writing anything.
base::Status ValidateRepositoryFields(const WorkspaceRepository& repository);

// File checks shared by loading and the derived-path methods. Both follow
// symbolic links. Errors: "<label> must be an absolute path", "<label> is
// unavailable: <cause>", "<label> must be a regular file" / "... a directory".
base::Status requireRegularFile(const std::string& path, std::string_view label);
base::Status requireDirectory(const std::string& path, std::string_view label);
// The path is canonical, contains no symbolic link and names a directory.
base::Status requireCanonicalDirectory(const std::string& path);

}  // namespace krv::config
