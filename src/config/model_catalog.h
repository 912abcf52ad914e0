#pragma once

// The installation's model catalog: every language-model provider and model
// the application may use, its validation against the installation's
// environment and secrets file, and the flattened runtime models from which
// the generated projections are rendered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/yaml_strict.h"

namespace krv::config {

// Most models over all providers of one catalog.
inline constexpr int kMaxCatalogModels = 64;
// Longest model label, in bytes.
inline constexpr std::size_t kMaxModelLabelBytes = 128;

struct ModelCatalogDefaults {
  std::string Interaction;         // "interaction": ID of the runtime model used for every interaction
  std::string Session;             // "session": legacy, folded by NormalizeDefaults
  std::string MetadataGeneration;  // "metadataGeneration": legacy, folded by NormalizeDefaults
  bool operator==(const ModelCatalogDefaults&) const = default;
};

struct ModelCatalogEmbedding {
  std::string ID;              // "id": canonical ID, "ollama/<model>"
  std::int64_t Dimensions = 0;  // "dimensions": vector size
  bool operator==(const ModelCatalogEmbedding&) const = default;
};

struct ModelEndpoint {
  std::string BaseURL;     // "baseUrl"
  std::string APIVersion;  // "apiVersion"
  bool operator==(const ModelEndpoint&) const = default;
};

struct ModelAuthentication {
  std::string Mode;       // "mode": "none", "secret_env" or "pi_auth"
  std::string APIKeyEnv;  // "apiKeyEnv": variable holding the provider's API key
  bool operator==(const ModelAuthentication&) const = default;
};

struct ModelSessionAdapter {
  std::string Mode;  // "mode": "pi_builtin" or "openai_compatible"
  bool operator==(const ModelSessionAdapter&) const = default;
};

struct ModelMetadataAdapter {
  std::string LiteLLMProvider;  // "litellmProvider"
  bool operator==(const ModelMetadataAdapter&) const = default;
};

struct ModelCost {
  double Input = 0;       // "input"
  double Output = 0;      // "output"
  double CacheRead = 0;   // "cacheRead"
  double CacheWrite = 0;  // "cacheWrite"
  bool operator==(const ModelCost&) const = default;
};

struct ModelCompatibility {
  bool SupportsDeveloperRole = false;    // "supportsDeveloperRole"
  bool SupportsReasoningEffort = false;  // "supportsReasoningEffort"
  bool SupportsStore = false;            // "supportsStore"
  std::string MaxTokensField;            // "maxTokensField"
  std::string ThinkingFormat;            // "thinkingFormat": "", "qwen" or "qwen-chat-template"
  bool operator==(const ModelCompatibility&) const = default;
};

struct SessionModel {
  bool Reasoning = false;                          // "reasoning"
  std::vector<std::string> Input;                  // "input"
  std::optional<ModelCost> Cost;                   // "cost"
  std::int64_t ContextWindow = 0;                  // "contextWindow"
  std::int64_t MaxTokens = 0;                      // "maxTokens"
  std::optional<ModelCompatibility> Compatibility;  // "compatibility"
  bool operator==(const SessionModel&) const = default;
};

struct MetadataGenerationModel {
  bool DisableThinking = false;  // "disableThinking"
  bool operator==(const MetadataGenerationModel&) const = default;
};

struct CatalogModel {
  std::string Label;                                          // "label"
  std::string UpstreamModel;                                  // "upstreamModel"
  std::optional<SessionModel> Session;                        // "session": present = session use
  std::optional<MetadataGenerationModel> MetadataGeneration;  // "metadataGeneration": present = metadata use
  bool operator==(const CatalogModel&) const = default;
};

struct ModelProvider {
  std::optional<ModelEndpoint> Endpoint;                    // "endpoint"
  ModelAuthentication Authentication;                       // "authentication"
  std::optional<ModelSessionAdapter> Session;               // "session"
  std::optional<ModelMetadataAdapter> MetadataGeneration;   // "metadataGeneration"
  std::map<std::string, CatalogModel> Models;               // "models", keyed by model name
  bool operator==(const ModelProvider&) const = default;
};

// One catalog model flattened with its provider's settings. The pointer
// members point into the ModelCatalog the list was made from (nullptr when the
// part is absent): they are shared, not copied, and are valid only while that
// catalog is alive and unchanged.
struct RuntimeModel {
  std::string ID;             // provider name + "/" + model name
  std::string Provider;       // provider name
  std::string Model;          // model name (the model's key)
  std::string Label;          // the model's label, or ID when empty
  std::string UpstreamModel;  // the model's upstreamModel, or Model when empty
  const ModelEndpoint* Endpoint = nullptr;                  // provider "endpoint"
  ModelAuthentication Authentication;                       // provider "authentication" (a copy)
  const ModelSessionAdapter* SessionAdapter = nullptr;      // provider "session"
  const ModelMetadataAdapter* MetadataAdapter = nullptr;    // provider "metadataGeneration"
  const SessionModel* Session = nullptr;                    // model "session"
  const MetadataGenerationModel* MetadataGeneration = nullptr;  // model "metadataGeneration"
};

struct ModelCatalog {
  ModelCatalogDefaults Defaults;                  // "defaults"
  ModelCatalogEmbedding Embedding;                // "embedding"
  std::map<std::string, ModelProvider> Providers;  // "providers", keyed by provider name

  bool operator==(const ModelCatalog&) const = default;

  // Folds the legacy defaults (session, metadataGeneration) into interaction.
  base::Status NormalizeDefaults();

  // Checks the catalog against the installation's environment values (the
  // environment file's map; KRV_SECRETS_FILE names the secrets file). The
  // first broken rule is returned with its fixed message.
  base::Status Validate(const std::map<std::string, std::string>& env) const;

  // One runtime model per catalog model, sorted by ID in byte order. The
  // result points into this catalog (see RuntimeModel).
  std::vector<RuntimeModel> RuntimeModels() const&;
  std::vector<RuntimeModel> RuntimeModels() const&& = delete;
};

template <>
inline constexpr std::string_view kYamlTypeName<ModelCatalog> = "config.ModelCatalog";
template <>
inline constexpr std::string_view kYamlTypeName<ModelCatalogDefaults> = "config.ModelCatalogDefaults";
template <>
inline constexpr std::string_view kYamlTypeName<ModelCatalogEmbedding> = "config.ModelCatalogEmbedding";
template <>
inline constexpr std::string_view kYamlTypeName<ModelProvider> = "config.ModelProvider";
template <>
inline constexpr std::string_view kYamlTypeName<ModelEndpoint> = "config.ModelEndpoint";
template <>
inline constexpr std::string_view kYamlTypeName<ModelAuthentication> = "config.ModelAuthentication";
template <>
inline constexpr std::string_view kYamlTypeName<ModelSessionAdapter> = "config.ModelSessionAdapter";
template <>
inline constexpr std::string_view kYamlTypeName<ModelMetadataAdapter> = "config.ModelMetadataAdapter";
template <>
inline constexpr std::string_view kYamlTypeName<CatalogModel> = "config.CatalogModel";
template <>
inline constexpr std::string_view kYamlTypeName<SessionModel> = "config.SessionModel";
template <>
inline constexpr std::string_view kYamlTypeName<ModelCost> = "config.ModelCost";
template <>
inline constexpr std::string_view kYamlTypeName<ModelCompatibility> = "config.ModelCompatibility";
template <>
inline constexpr std::string_view kYamlTypeName<MetadataGenerationModel> = "config.MetadataGenerationModel";

// Strict decoders of the catalog records (unknown keys refused, see yaml_strict.h).
bool DecodeNode(const YamlNode& node, ModelCatalog& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelCatalogDefaults& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelCatalogEmbedding& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelProvider& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelEndpoint& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelAuthentication& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelSessionAdapter& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelMetadataAdapter& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, CatalogModel& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, SessionModel& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelCost& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, ModelCompatibility& out, DecodeErrors& errors);
bool DecodeNode(const YamlNode& node, MetadataGenerationModel& out, DecodeErrors& errors);

// Decodes a modelCatalog mapping on its own (strict). Defaults are not normalised.
base::Result<ModelCatalog> DecodeModelCatalog(const YamlNode& node);

// Whether name is a valid provider or model name of a catalog.
bool ValidCatalogName(std::string_view name);

// The 9 variable names a secret_env provider may name as apiKeyEnv.
const std::vector<std::string>& AllowedProviderAPIKeyEnvs();
// The 21 keys admitted in the secrets file named by KRV_SECRETS_FILE.
const std::vector<std::string>& AllowedSecretsFileKeys();

namespace detail {

// Reads the secrets file (a private regular file, at most 65536 bytes) as a
// map from key to value. Errors:
//   "metadataGeneration secrets in KRV_SECRETS_FILE are unavailable"
//   "metadataGeneration secrets in KRV_SECRETS_FILE are invalid"
//   "metadataGeneration secrets in KRV_SECRETS_FILE contain duplicate keys"
base::Result<std::map<std::string, std::string>> readMetadataGenerationSecrets(const std::string& path);

// The parse half of readMetadataGenerationSecrets, on content already read.
base::Result<std::map<std::string, std::string>> parseMetadataGenerationSecrets(std::string_view content);

// True for a value of 1 to 16384 bytes with no white space and no control
// character anywhere.
bool usableMetadataGenerationSecret(std::string_view value);

}  // namespace detail

}  // namespace krv::config
