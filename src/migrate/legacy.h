#pragma once

// The three sources of an older installation's model configuration: the
// legacy descriptor with its metadataGeneration section, and the Pi agent's
// deploy/pi/models.json and deploy/pi/settings.json. Each is read bounded and
// decoded strictly (unknown keys refused, exactly one document or value).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/installation.h"
#include "config/model_catalog.h"
#include "config/yaml_strict.h"

namespace krv::migrate {

// Largest source the migration reads, in bytes.
inline constexpr std::int64_t kMaxSourceBytes = 1 << 20;

struct LegacyEndpoint {
  std::string BaseURL;     // "baseUrl"
  std::string APIVersion;  // "apiVersion"
};

struct LegacyLiteLLM {
  std::string Provider;                   // "provider"
  std::string Model;                      // "model"
  bool DisableThinking = false;           // "disableThinking"
  std::optional<LegacyEndpoint> Endpoint;  // "endpoint"
};

struct LegacyMetadataModel {
  std::string ID;         // "id": the legacy model ID
  std::string Label;      // "label"
  LegacyLiteLLM LiteLLM;  // "litellm"
  std::string APIKeyEnv;  // "apiKeyEnv"
};

struct LegacyMetadataCatalog {
  std::string Default;                      // "default": a legacy model ID
  std::vector<LegacyMetadataModel> Models;  // "models"
};

struct LegacyDescriptor {
  std::int64_t SchemaVersion = 0;  // "schemaVersion": absent or 0
  std::string Profile;
  std::string ProjectDirectory;
  std::string EnvFile;
  config::WorkspaceRepository WorkspaceRepository;
  config::Authentication Authentication;
  LegacyMetadataCatalog MetadataGeneration;  // "metadataGeneration"
  std::vector<std::string> Overrides;
};

struct PiModel {
  std::string ID;     // "id"
  std::string Name;   // "name"
  bool Reasoning = false;
  std::vector<std::string> Input;
  std::optional<config::ModelCost> Cost;
  std::int64_t ContextWindow = 0;
  std::int64_t MaxTokens = 0;
  std::optional<config::ModelCompatibility> Compat;  // "compat"
};

struct PiProvider {
  std::string BaseURL;  // "baseUrl"
  std::string API;      // "api"
  std::string APIKey;   // "apiKey": "$VARIABLE", "local" or a literal key (refused later)
  std::vector<PiModel> Models;
};

struct PiCatalog {
  std::map<std::string, PiProvider> Providers;  // "providers"
};

// "defaultProjectTrust" is accepted and not used.
struct PiSettings {
  std::vector<std::string> EnabledModels;  // "enabledModels"
};

// "source is unavailable or unsafe"
const base::Error& ErrSourceUnavailable();

// Reads a source: a regular file, not a symbolic link (no element of the path
// is followed), holding 1 to kMaxSourceBytes bytes.
base::Result<std::string> ReadBounded(const std::string& path);

// Strict decoders of source text. Errors: "invalid or unsupported YAML",
// "multiple YAML documents are not supported", "invalid or unsupported JSON",
// "trailing JSON is not supported". Messages never quote the input.
base::Result<LegacyDescriptor> ParseLegacyDescriptor(std::string_view text);
base::Result<PiCatalog> ParsePiCatalog(std::string_view text);
base::Result<PiSettings> ParsePiSettings(std::string_view text);

}  // namespace krv::migrate
