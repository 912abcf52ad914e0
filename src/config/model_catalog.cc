/*
 * Decodes a YAML model catalog of providers and their models, normalizes its legacy defaults and
 * validates it before runtime use. Validate walks each provider and model, checks names,
 * endpoints, authentication and adapter rules, and then checks that the default interaction model
 * serves every configured use. It checks secrets last: for secret_env providers, every named key
 * must be present and usable in the file named by KRV_SECRETS_FILE. RuntimeModels flattens
 * providers and models into a list sorted by ID that holds pointers into the catalog. Validate
 * rejects an empty Defaults.Interaction, so a catalog with only legacy defaults must pass through
 * NormalizeDefaults first.
 */
#include "config/model_catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "config/url.h"
#include "safeio/files.h"

namespace krv::config {
namespace {

namespace textutil {

// One decoded character: its code point (U+FFFD for a byte that does not start
// a valid UTF-8 sequence) and its length in bytes.
struct Rune {
  char32_t value;
  std::size_t size;
  // False when the bytes at the position do not form a well-formed sequence; size is then 1, so a
  // scanner skips one byte and resynchronizes.
  bool valid;
};

// Requires at < text.size(). Example: bytes C3 A9 give value (0x03 << 6) | 0x29 = 0xE9 with size
// 2. Lead bytes C0, C1 and F5 to FF are rejected outright.
Rune DecodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, value = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, value = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, value = b0 & 0x07u, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of the text is reported as one invalid byte, not read past the
  // end.
  if (at + size > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0u) != 0x80u) return {0xFFFD, 1, false};
    value = (value << 6) | (b & 0x3Fu);
  }
  // The min check rejects overlong forms, for example E0 80 80, which decodes to 0, below 0x800.
  // UTF-16 surrogate code points and values above U+10FFFF are rejected as well.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1, false};
  return {value, size, true};
}

// White space in the Unicode sense.
bool IsSpaceRune(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the run U+2000 to U+200A; U+200B is not in it, so it counts as non-space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// C0 controls, DEL and C1 controls. Tab, CR and LF count as controls, so any text checked with
// HasControl rejects them.
bool IsControlRune(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool ValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Invalid bytes decode to U+FFFD with valid false and are skipped, so malformed UTF-8 never counts
// as white space here.
bool HasSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (IsSpaceRune(r.value) && r.valid) return true;
    i += r.size;
  }
  return false;
}

// Same scan as HasSpace: only correctly decoded characters can count as controls.
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (IsControlRune(r.value) && r.valid) return true;
    i += r.size;
  }
  return false;
}

// Text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text) {
  // The forward scan stops at the first invalid byte, so malformed bytes are never trimmed away.
  std::size_t begin = 0;
  while (begin < text.size()) {
    Rune r = DecodeRune(text, begin);
    if (!r.valid || !IsSpaceRune(r.value)) break;
    begin += r.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    Rune r = DecodeRune(text, start);
    // The decoded character must end exactly at end; a stray continuation byte or invalid sequence
    // stops trimming there.
    if (!r.valid || start + r.size != end || !IsSpaceRune(r.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace textutil


// Upper bound in bytes passed to the private-file reader for KRV_SECRETS_FILE.
constexpr std::int64_t kSecretsFileLimit = 65536;
// Secret values longer than this are treated as unusable.
constexpr std::size_t kMaxSecretValueBytes = 16384;

const RE2& NamePattern() {
  // Provider and model names: a lowercase letter followed by up to 63 more characters, 64 in all;
  // "gpt-4o" matches and "GPT" does not.
  static const RE2 re("^[a-z][a-z0-9._-]{0,63}$");
  return re;
}
const RE2& UpstreamPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$");
  return re;
}
const RE2& EmbeddingPattern() {
  // A provider-style name, a slash, then an upstream-style model id; Validate also requires the
  // "ollama/" prefix.
  static const RE2 re("^[a-z][a-z0-9._-]{0,63}/[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$");
  return re;
}
const RE2& APIVersionPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return re;
}
const RE2& EnvNamePattern() {
  static const RE2 re("^[A-Z][A-Z0-9_]{0,127}$");
  return re;
}

// FullMatch requires the whole text to match, so the anchors in the patterns are redundant but
// harmless.
bool Matches(const RE2& re, std::string_view text) { return RE2::FullMatch(text, re); }

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A label is shown to users and written into JSON projections: it must be
// valid UTF-8, at most 128 bytes, without surrounding blanks or control characters.
bool ValidLabel(std::string_view label) {
  if (label.size() > kMaxModelLabelBytes) return false;
  if (!textutil::ValidUTF8(label)) return false;
  // Comparing lengths after trimming detects any leading or trailing Unicode white space.
  if (textutil::TrimSpace(label).size() != label.size()) return false;
  return !textutil::HasControl(label);
}

base::Status validateCatalogEndpoint(const std::string& provider, const ModelEndpoint& endpoint) {
  // Every URL failure reports the same message, so the exact failing rule is not exposed.
  const base::Error invalid_url(base::Sprintf("modelCatalog provider %q endpoint.baseUrl is invalid", provider));
  base::Result<URL> url = ParseURL(endpoint.BaseURL);
  if (!url) return base::Fail(invalid_url);
  // Checks the raw string, not the parsed URL, so a base URL with surrounding white space is
  // rejected.
  if (textutil::TrimSpace(endpoint.BaseURL).size() != endpoint.BaseURL.size()) return base::Fail(invalid_url);
  if (url->Scheme != "http" && url->Scheme != "https") return base::Fail(invalid_url);
  if (url->Hostname.empty()) return base::Fail(invalid_url);
  // Only scheme, host and path may be given; credentials, query strings and fragments are refused.
  if (url->HasUserInfo || url->HasQuery || url->HasFragment) return base::Fail(invalid_url);
  // The API version is optional; an empty value skips the pattern check.
  if (!endpoint.APIVersion.empty() && !Matches(APIVersionPattern(), endpoint.APIVersion)) {
    return base::Fail(base::Sprintf("modelCatalog provider %q endpoint.apiVersion is invalid", provider));
  }
  return {};
}

// has_session and has_metadata are computed by Validate from the provider's models. The first rule
// broken returns its error.
base::Status validateCatalogProvider(const std::string& name, bool has_session, bool has_metadata,
                                     const ModelProvider& provider) {
  const ModelAuthentication& auth = provider.Authentication;
  const bool has_endpoint = provider.Endpoint.has_value();
  if (auth.Mode == "none") {
    // Mode none needs an explicit endpoint and must not name a key variable.
    if (!auth.APIKeyEnv.empty() || !has_endpoint) {
      return base::Fail(base::Sprintf("modelCatalog provider %q authentication none requires an explicit endpoint", name));
    }
  } else if (auth.Mode == "secret_env") {
    // The key variable must both look like an environment name and appear in the allowlist.
    if (!Matches(EnvNamePattern(), auth.APIKeyEnv) || !Contains(AllowedProviderAPIKeyEnvs(), auth.APIKeyEnv)) {
      return base::Fail(base::Sprintf("modelCatalog provider %q authentication.apiKeyEnv is invalid", name));
    }
  } else if (auth.Mode == "pi_auth") {
    // pi_auth is accepted only when every model use is a session under a pi_builtin adapter with
    // no key variable.
    if (!auth.APIKeyEnv.empty() || !has_session || has_metadata || !provider.Session ||
        provider.Session->Mode != "pi_builtin") {
      return base::Fail(
          base::Sprintf("modelCatalog provider %q pi_auth is valid only for session-only pi_builtin providers", name));
    }
  } else {
    return base::Fail(base::Sprintf("modelCatalog provider %q authentication.mode is invalid", name));
  }

  if (has_session) {
    const ModelSessionAdapter* adapter = provider.Session ? &*provider.Session : nullptr;
    if (adapter == nullptr || (adapter->Mode != "pi_builtin" && adapter->Mode != "openai_compatible")) {
      return base::Fail(base::Sprintf("modelCatalog provider %q requires a supported session adapter", name));
    }
    if (adapter->Mode == "openai_compatible" && !has_endpoint) {
      return base::Fail(base::Sprintf("modelCatalog provider %q openai_compatible requires an explicit endpoint", name));
    }
    for (const auto& [model_name, model] : provider.Models) {
      if (!model.Session) continue;
      const SessionModel& session = *model.Session;
      if (adapter->Mode == "pi_builtin") {
        // pi_builtin takes its model settings elsewhere, so any field differing from a
        // default-constructed SessionModel is refused.
        if (!(session == SessionModel{})) {
          return base::Fail(base::Sprintf("modelCatalog model %q/%q must use an empty session block for pi_builtin",
                                          name, model_name));
        }
        continue;
      }
      // Only openai_compatible adapters reach here; each session model must give positive limits.
      if (session.ContextWindow <= 0 || session.MaxTokens <= 0) {
        return base::Fail(
            base::Sprintf("modelCatalog model %q/%q requires contextWindow and maxTokens", name, model_name));
      }
      if (session.Compatibility) {
        const std::string& format = session.Compatibility->ThinkingFormat;
        if (!format.empty() && format != "qwen" && format != "qwen-chat-template") {
          return base::Fail(
              base::Sprintf("modelCatalog model %q/%q compatibility.thinkingFormat is invalid", name, model_name));
        }
        // A thinking format is meaningful only for a reasoning model, so reasoning must be true.
        if (!format.empty() && !session.Reasoning) {
          return base::Fail(base::Sprintf(
              "modelCatalog model %q/%q compatibility.thinkingFormat requires reasoning: true", name, model_name));
        }
      }
    }
  } else if (provider.Session) {
    return base::Fail(base::Sprintf("modelCatalog provider %q has a session adapter but no session models", name));
  }

  if (has_metadata) {
    // Metadata generation needs a non-empty litellmProvider on the provider adapter.
    if (!provider.MetadataGeneration || provider.MetadataGeneration->LiteLLMProvider.empty()) {
      return base::Fail(base::Sprintf("modelCatalog provider %q requires metadataGeneration.litellmProvider", name));
    }
  } else if (provider.MetadataGeneration) {
    return base::Fail(base::Sprintf("modelCatalog provider %q has a metadata adapter but no metadata models", name));
  }
  return {};
}

base::Status validateCatalogSecrets(const std::map<std::string, std::string>& env,
                                    const std::set<std::string>& secret_envs) {
  // Without secret_env providers no file is read, and KRV_SECRETS_FILE may be absent.
  if (secret_envs.empty()) return {};
  // Looks the path up in the env map passed to Validate.
  auto path = env.find("KRV_SECRETS_FILE");
  if (path == env.end() || path->second.empty()) {
    return base::Fail("modelCatalog secret_env providers require KRV_SECRETS_FILE");
  }
  base::Result<std::map<std::string, std::string>> secrets = detail::readMetadataGenerationSecrets(path->second);
  // The reader's own error is replaced by a generic message that names no path or content.
  if (!secrets) return base::Fail("modelCatalog secrets in KRV_SECRETS_FILE are unavailable or invalid");
  // secret_envs is a set, so a key shared by several providers is checked once.
  for (const std::string& name : secret_envs) {
    auto secret = secrets->find(name);
    if (secret == secrets->end() || !detail::usableMetadataGenerationSecret(secret->second)) {
      return base::Fail(base::Sprintf("modelCatalog secret %q is missing or unusable", name));
    }
  }
  return {};
}

}  // namespace

bool ValidCatalogName(std::string_view name) { return Matches(NamePattern(), name); }

// Only these names may be used as authentication.apiKeyEnv.
const std::vector<std::string>& AllowedProviderAPIKeyEnvs() {
  static const std::vector<std::string> names = {
      "KRV_MODEL_API_KEY", "KRV_METADATA_API_KEY", "ANTHROPIC_API_KEY",  "AZURE_API_KEY", "GEMINI_API_KEY",
      "DEEPSEEK_API_KEY",  "OPENAI_API_KEY",       "OPENROUTER_API_KEY", "ZAI_API_KEY",
  };
  return names;
}

const std::vector<std::string>& AllowedSecretsFileKeys() {
  // Built once on first use: the provider key names first, then keys that the secrets file may
  // hold for other components.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = AllowedProviderAPIKeyEnvs();
    for (const char* name :
         {"KRV_DWH_API_KEY", "KRV_VEC_API_KEY", "KRV_VEC_WRITE_API_KEY", "KRV_CA", "KRV_SSL_CA",
          "KRV_VECTOR_BOOTSTRAP_PASSWORD", "KRV_VECTOR_MIGRATOR_PASSWORD", "KRV_VECTOR_READER_PASSWORD",
          "KRV_VECTOR_WRITER_PASSWORD", "PI_PROVIDER_API_KEY", "KRV_OIDC_CLIENT_SECRET", "KRV_AUTHENTIK_API_TOKEN"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return names;
}

// Accepts either the new interaction key alone or the legacy pair. Example: session "a/b" with
// metadataGeneration empty or also "a/b" becomes interaction "a/b", and both legacy fields are
// cleared. Only Session is copied into Interaction.
base::Status ModelCatalog::NormalizeDefaults() {
  if (!Defaults.Interaction.empty()) {
    // Mixing the new key with legacy keys is refused rather than merged.
    if (!Defaults.Session.empty() || !Defaults.MetadataGeneration.empty()) {
      return base::Fail("migration_required: use only modelCatalog.defaults.interaction, not legacy defaults");
    }
    return {};
  }
  if (!Defaults.Session.empty() && !Defaults.MetadataGeneration.empty() &&
      Defaults.Session != Defaults.MetadataGeneration) {
    return base::Fail(
        "migration_required: session and metadataGeneration defaults differ; explicitly choose "
        "modelCatalog.defaults.interaction and remove both legacy defaults");
  }
  Defaults.Interaction = Defaults.Session;
  Defaults.Session.clear();
  Defaults.MetadataGeneration.clear();
  return {};
}

// Checks run from cheap global rules through per-provider rules to the default model, and the
// secrets file is read last. The first failure is returned.
base::Status ModelCatalog::Validate(const std::map<std::string, std::string>& env) const {
  if (Defaults.Interaction.empty()) return base::Fail("modelCatalog.defaults.interaction is required");
  if (!Matches(EmbeddingPattern(), Embedding.ID) || !Embedding.ID.starts_with("ollama/") ||
      Embedding.Dimensions < 1) {
    return base::Fail("modelCatalog.embedding requires an ollama canonical id and positive dimensions");
  }
  if (Providers.empty()) return base::Fail("modelCatalog.providers must not be empty");
  std::size_t model_count = 0;
  // The model cap is enforced before any per-model checks.
  for (const auto& [name, provider] : Providers) model_count += provider.Models.size();
  if (model_count > static_cast<std::size_t>(kMaxCatalogModels)) {
    return base::Fail(base::Sprintf("modelCatalog must contain at most %d models", kMaxCatalogModels));
  }

  bool catalog_has_metadata = false;
  std::set<std::string> secret_envs;
  for (const auto& [name, provider] : Providers) {
    if (!Matches(NamePattern(), name)) return base::Fail(base::Sprintf("modelCatalog provider %q is invalid", name));
    if (provider.Models.empty()) return base::Fail(base::Sprintf("modelCatalog provider %q has no models", name));
    if (provider.Endpoint) {
      if (base::Status status = validateCatalogEndpoint(name, *provider.Endpoint); !status) return status;
    }
    bool has_session = false;
    bool has_metadata = false;
    // Scoped to one provider, so two providers may share an upstream name. Example: model "a"
    // without upstreamModel and model "b" with upstreamModel "a" collide, and the error names both
    // IDs.
    std::map<std::string, std::string> upstream_seen;  // upstream name -> model ID
    for (const auto& [model_name, model] : provider.Models) {
      const std::string id = name + "/" + model_name;
      if (!Matches(NamePattern(), model_name)) {
        return base::Fail(base::Sprintf("modelCatalog model %q/%q is invalid", name, model_name));
      }
      // An empty upstreamModel falls back to the model name, as in RuntimeModels.
      const std::string& upstream = model.UpstreamModel.empty() ? model_name : model.UpstreamModel;
      if (!Matches(UpstreamPattern(), upstream)) {
        return base::Fail(base::Sprintf("modelCatalog model %q upstreamModel is invalid", id));
      }
      if (auto [seen, inserted] = upstream_seen.emplace(upstream, id); !inserted) {
        return base::Fail(base::Sprintf("modelCatalog models %q and %q use the same upstreamModel", seen->second, id));
      }
      // A model must serve at least one use: session or metadata generation.
      if (!model.Session && !model.MetadataGeneration) {
        return base::Fail(base::Sprintf("modelCatalog model %q has no runtime use", id));
      }
      if (!model.Label.empty() && !ValidLabel(model.Label)) {
        return base::Fail(base::Sprintf("modelCatalog model %q label is invalid", id));
      }
      // disableThinking needs an explicit endpoint on its provider.
      if (model.MetadataGeneration && model.MetadataGeneration->DisableThinking && !provider.Endpoint) {
        return base::Fail(base::Sprintf("modelCatalog model %q disableThinking requires an explicit endpoint", id));
      }
      if (model.Session) has_session = true;
      if (model.MetadataGeneration) {
        has_metadata = true;
        catalog_has_metadata = true;
      }
    }
    if (base::Status status = validateCatalogProvider(name, has_session, has_metadata, provider); !status) {
      return status;
    }
    // Collected only after the provider passed validation, so the names are pattern-checked and
    // allowlisted.
    if (provider.Authentication.Mode == "secret_env") secret_envs.insert(provider.Authentication.APIKeyEnv);
  }

  bool interaction_ok = false;
  // Looks the default up by its "provider/model" ID. An unknown ID leaves interaction_ok false.
  for (const RuntimeModel& model : RuntimeModels()) {
    if (model.ID != Defaults.Interaction) continue;
    // The default must be a session model, and it also needs metadata generation if any model in
    // the catalog has it.
    interaction_ok = model.Session != nullptr && (!catalog_has_metadata || model.MetadataGeneration != nullptr);
    break;
  }
  if (!interaction_ok) {
    return base::Fail(base::Sprintf(
        "modelCatalog.defaults.interaction %q must support Core and every configured Admin LLM use",
        Defaults.Interaction));
  }
  return validateCatalogSecrets(env, secret_envs);
}

// The ref-qualifier forbids calls on temporaries, because the returned pointers point into this
// catalog's Providers. They stay valid only while the catalog lives and Providers is unchanged.
std::vector<RuntimeModel> ModelCatalog::RuntimeModels() const& {
  std::vector<RuntimeModel> models;
  for (const auto& [provider_name, provider] : Providers) {
    for (const auto& [model_name, model] : provider.Models) {
      RuntimeModel runtime;
      runtime.ID = provider_name + "/" + model_name;
      runtime.Provider = provider_name;
      runtime.Model = model_name;
      // Models without a label display their ID.
      runtime.Label = model.Label.empty() ? runtime.ID : model.Label;
      runtime.UpstreamModel = model.UpstreamModel.empty() ? model_name : model.UpstreamModel;
      runtime.Endpoint = provider.Endpoint ? &*provider.Endpoint : nullptr;
      runtime.Authentication = provider.Authentication;
      runtime.SessionAdapter = provider.Session ? &*provider.Session : nullptr;
      runtime.MetadataAdapter = provider.MetadataGeneration ? &*provider.MetadataGeneration : nullptr;
      runtime.Session = model.Session ? &*model.Session : nullptr;
      runtime.MetadataGeneration = model.MetadataGeneration ? &*model.MetadataGeneration : nullptr;
      models.push_back(std::move(runtime));
    }
  }
  // Map order by provider differs from ID order. Example: "a" sorts before "a-b", but "a-b/x"
  // sorts before "a/x" because '-' (0x2D) is less than '/' (0x2F).
  std::sort(models.begin(), models.end(), [](const RuntimeModel& a, const RuntimeModel& b) { return a.ID < b.ID; });
  return models;
}

// Decoders.

bool DecodeNode(const YamlNode& node, ModelCatalog& out, DecodeErrors& errors) {
  // Each DecodeNode overload reads one YAML mapping into its struct by chaining MappingReader
  // calls; Finish gives the combined result.
  MappingReader reader(node, kYamlTypeName<ModelCatalog>, errors);
  reader.Field("defaults", out.Defaults).Field("embedding", out.Embedding).Map("providers", out.Providers);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelCatalogDefaults& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelCatalogDefaults>, errors);
  // Legacy keys are still decoded so NormalizeDefaults can migrate or reject them.
  reader.Field("interaction", out.Interaction)
      .Field("session", out.Session)
      .Field("metadataGeneration", out.MetadataGeneration);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelCatalogEmbedding& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelCatalogEmbedding>, errors);
  reader.Field("id", out.ID).Field("dimensions", out.Dimensions);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelProvider& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelProvider>, errors);
  // Endpoint, session and metadataGeneration fill optional members that validation tests with
  // has_value or as booleans.
  reader.OptionalField("endpoint", out.Endpoint)
      .Field("authentication", out.Authentication)
      .OptionalField("session", out.Session)
      .OptionalField("metadataGeneration", out.MetadataGeneration)
      .Map("models", out.Models);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelEndpoint& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelEndpoint>, errors);
  reader.Field("baseUrl", out.BaseURL).Field("apiVersion", out.APIVersion);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelAuthentication& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelAuthentication>, errors);
  reader.Field("mode", out.Mode).Field("apiKeyEnv", out.APIKeyEnv);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelSessionAdapter& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelSessionAdapter>, errors);
  reader.Field("mode", out.Mode);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelMetadataAdapter& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelMetadataAdapter>, errors);
  reader.Field("litellmProvider", out.LiteLLMProvider);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, CatalogModel& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<CatalogModel>, errors);
  reader.Field("label", out.Label)
      .Field("upstreamModel", out.UpstreamModel)
      .OptionalField("session", out.Session)
      .OptionalField("metadataGeneration", out.MetadataGeneration);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, SessionModel& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<SessionModel>, errors);
  reader.Field("reasoning", out.Reasoning)
      .Field("input", out.Input)
      .OptionalField("cost", out.Cost)
      .Field("contextWindow", out.ContextWindow)
      .Field("maxTokens", out.MaxTokens)
      .OptionalField("compatibility", out.Compatibility);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelCost& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelCost>, errors);
  reader.Field("input", out.Input)
      .Field("output", out.Output)
      .Field("cacheRead", out.CacheRead)
      .Field("cacheWrite", out.CacheWrite);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, ModelCompatibility& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<ModelCompatibility>, errors);
  reader.Field("supportsDeveloperRole", out.SupportsDeveloperRole)
      .Field("supportsReasoningEffort", out.SupportsReasoningEffort)
      .Field("supportsStore", out.SupportsStore)
      .Field("maxTokensField", out.MaxTokensField)
      .Field("thinkingFormat", out.ThinkingFormat);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, MetadataGenerationModel& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<MetadataGenerationModel>, errors);
  reader.Field("disableThinking", out.DisableThinking);
  return reader.Finish();
}

// Returns the decoded catalog without normalizing or validating it; a decode failure keeps
// DecodeStrict's error.
base::Result<ModelCatalog> DecodeModelCatalog(const YamlNode& node) {
  ModelCatalog catalog;
  if (base::Status status = DecodeStrict(node, catalog); !status) return base::Fail(status.error());
  return catalog;
}

namespace detail {

base::Result<std::map<std::string, std::string>> readMetadataGenerationSecrets(const std::string& path) {
  // The read is capped at kSecretsFileLimit bytes; any read failure becomes one generic message.
  base::Result<std::string> content = safeio::ReadCanonicalPrivateRegular(path, kSecretsFileLimit);
  if (!content) return base::Fail("metadataGeneration secrets in KRV_SECRETS_FILE are unavailable");
  return parseMetadataGenerationSecrets(*content);
}

// Format: one KEY=value per line; blank lines and lines whose trimmed text starts with '#' are
// skipped, and CRLF endings are tolerated. The value is kept verbatim after the first '=', so
// "OPENAI_API_KEY=ab=c" gives the value "ab=c".
base::Result<std::map<std::string, std::string>> parseMetadataGenerationSecrets(std::string_view content) {
  std::map<std::string, std::string> secrets;
  std::size_t start = 0;
  // Using <= also processes the text after the last newline; for "A=1\n" the final segment is
  // empty and skipped. Setting start to end + 1 ends the loop after the last segment.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = textutil::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // The key is taken from the untrimmed line, so "  KEY=v" gives key "  KEY", which fails the
    // name pattern.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return base::Fail("metadataGeneration secrets in KRV_SECRETS_FILE are invalid");
    }
    std::string key(line.substr(0, equals));
    if (!Matches(EnvNamePattern(), key) || !Contains(AllowedSecretsFileKeys(), key)) {
      return base::Fail("metadataGeneration secrets in KRV_SECRETS_FILE are invalid");
    }
    // A repeated key fails the whole file rather than letting one value win.
    if (!secrets.emplace(std::move(key), std::string(line.substr(equals + 1))).second) {
      return base::Fail("metadataGeneration secrets in KRV_SECRETS_FILE contain duplicate keys");
    }
  }
  return secrets;
}

bool usableMetadataGenerationSecret(std::string_view value) {
  // A usable value is non-empty, at most 16384 bytes, and has no white space or control
  // characters. Example: "abc " fails because of its trailing space.
  if (value.empty() || value.size() > kMaxSecretValueBytes) return false;
  return !textutil::HasSpace(value) && !textutil::HasControl(value);
}

}  // namespace detail

}  // namespace krv::config
