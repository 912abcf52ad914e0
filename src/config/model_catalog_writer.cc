/*
 * Serializes a ModelCatalog into a YamlWriter as nested block mappings. The catalog holds
 * defaults, embedding and providers, each provider holds its adapters and models, and each model
 * holds its session and metadata settings. Each helper opens its own mapping and closes it before
 * returning, so a caller writes only the key and then calls the helper for the value. Optional
 * parts are skipped when absent, and many scalars are skipped when empty, false or zero.
 */
#include "config/model_catalog_writer.h"

namespace krv::config {
namespace {

// Drops the key entirely for an empty string, so reading it back gives a missing key and the empty
// default.
void OptionalString(YamlWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteSession(YamlWriter& w, const SessionModel& s) {
  w.BeginMapping();
  // Only true is written, so false and absent read back alike.
  if (s.Reasoning) w.Key("reasoning").Bool(true);
  if (!s.Input.empty()) {
    w.Key("input").BeginSequence();
    for (const std::string& kind : s.Input) w.String(kind);
    w.EndSequence();
  }
  if (s.Cost) {
    w.Key("cost").BeginMapping();
    w.Key("input").Float(s.Cost->Input).Key("output").Float(s.Cost->Output);
    w.Key("cacheRead").Float(s.Cost->CacheRead).Key("cacheWrite").Float(s.Cost->CacheWrite);
    w.EndMapping();
  }
  // Zero counts as unset and is left out, so zero and absent read back alike.
  if (s.ContextWindow != 0) w.Key("contextWindow").Int(s.ContextWindow);
  if (s.MaxTokens != 0) w.Key("maxTokens").Int(s.MaxTokens);
  // The three flags and maxTokensField are written even when false or empty; only thinkingFormat
  // is dropped when empty.
  if (s.Compatibility) {
    const ModelCompatibility& c = *s.Compatibility;
    w.Key("compatibility").BeginMapping();
    w.Key("supportsDeveloperRole").Bool(c.SupportsDeveloperRole);
    w.Key("supportsReasoningEffort").Bool(c.SupportsReasoningEffort);
    w.Key("supportsStore").Bool(c.SupportsStore);
    w.Key("maxTokensField").String(c.MaxTokensField);
    OptionalString(w, "thinkingFormat", c.ThinkingFormat);
    w.EndMapping();
  }
  w.EndMapping();
}

void WriteModel(YamlWriter& w, const CatalogModel& m) {
  w.BeginMapping();
  OptionalString(w, "label", m.Label);
  OptionalString(w, "upstreamModel", m.UpstreamModel);
  if (m.Session) {
    w.Key("session");
    WriteSession(w, *m.Session);
  }
  // A present but false entry still yields an empty mapping, which keeps it distinct from an
  // absent one.
  if (m.MetadataGeneration) {
    w.Key("metadataGeneration").BeginMapping();
    if (m.MetadataGeneration->DisableThinking) w.Key("disableThinking").Bool(true);
    w.EndMapping();
  }
  w.EndMapping();
}

void WriteProvider(YamlWriter& w, const ModelProvider& p) {
  w.BeginMapping();
  if (p.Endpoint) {
    w.Key("endpoint").BeginMapping().Key("baseUrl").String(p.Endpoint->BaseURL);
    OptionalString(w, "apiVersion", p.Endpoint->APIVersion);
    w.EndMapping();
  }
  // Authentication is always written, unlike the optional provider parts around it.
  w.Key("authentication").BeginMapping().Key("mode").String(p.Authentication.Mode);
  OptionalString(w, "apiKeyEnv", p.Authentication.APIKeyEnv);
  w.EndMapping();
  if (p.Session) w.Key("session").BeginMapping().Key("mode").String(p.Session->Mode).EndMapping();
  if (p.MetadataGeneration) {
    w.Key("metadataGeneration").BeginMapping();
    w.Key("litellmProvider").String(p.MetadataGeneration->LiteLLMProvider);
    w.EndMapping();
  }
  // The models mapping is written even when empty, in the iteration order of p.Models.
  w.Key("models").BeginMapping();
  for (const auto& [name, model] : p.Models) {
    w.Key(name);
    WriteModel(w, model);
  }
  w.EndMapping();
  w.EndMapping();
}

}  // namespace

void WriteModelCatalog(YamlWriter& w, const ModelCatalog& catalog) {
  w.BeginMapping();
  w.Key("defaults").BeginMapping();
  w.Key("interaction").String(catalog.Defaults.Interaction);
  OptionalString(w, "session", catalog.Defaults.Session);
  OptionalString(w, "metadataGeneration", catalog.Defaults.MetadataGeneration);
  w.EndMapping();
  w.Key("embedding").BeginMapping();
  // Embedding id and dimensions are written unconditionally, so a default catalog still carries
  // them.
  w.Key("id").String(catalog.Embedding.ID).Key("dimensions").Int(catalog.Embedding.Dimensions);
  w.EndMapping();
  w.Key("providers").BeginMapping();
  for (const auto& [name, provider] : catalog.Providers) {
    w.Key(name);
    WriteProvider(w, provider);
  }
  w.EndMapping();
  w.EndMapping();
}

}  // namespace krv::config
