/*
 * Exercises the reconciliation functions declared in reconcile.h. Each ReconcileCatalog test
 * builds a fresh Sources, a legacy installation that reconciles cleanly, applies at most one
 * change, then compares either the whole catalog or the exact error message. The table-driven
 * refusal test depends on that fresh start: each case must fail because of its own change alone.
 * CatalogModelName and SplitCanonical are checked separately against small tables of accepted and
 * refused inputs.
 */
#include "migrate/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace krv::migrate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets every session field to a non-default value, so the full-catalog comparison proves each one
// is carried into the catalog's SessionModel rather than left at its default.
PiModel SessionPiModel(const std::string& id, const std::string& name) {
  PiModel model;
  model.ID = id;
  model.Name = name;
  model.Reasoning = true;
  model.Input = {"text", "image"};
  model.Cost = config::ModelCost{1.5, 2, 0.25, 0};
  model.ContextWindow = 131072;
  model.MaxTokens = 8192;
  model.Compat = config::ModelCompatibility{true, false, false, "max_tokens", "qwen"};
  return model;
}

// A legacy installation with one Pi-declared endpoint provider, one provider
// built into Pi, and a metadata model that names the endpoint's model.
struct Sources {
  LegacyMetadataCatalog metadata;
  PiCatalog pi;
  PiSettings settings;
  // The session default is given in Pi form with the raw ID "qwen3:8b"; the expected catalog shows
  // it turned into the derived catalog name "vllm/qwen3-8b".
  CatalogChoices choices{"vllm/qwen3:8b", "ollama/nomic-embed-text", 768};

  // Of the two models declared for vllm only "qwen3:8b" is enabled, so "other" must not reach the
  // catalog. The second enabled identity names a provider absent from pi.Providers, which the
  // expected catalog gives pi_auth and pi_builtin.
  Sources() {
    PiProvider vllm;
    vllm.BaseURL = "http://vllm:8000/v1";
    vllm.API = "openai-completions";
    vllm.APIKey = "$OPENAI_API_KEY";
    vllm.Models = {SessionPiModel("qwen3:8b", "Qwen 3 8B"), SessionPiModel("other", "Other")};
    pi.Providers["vllm"] = vllm;
    settings.EnabledModels = {"vllm/qwen3:8b", "anthropic/claude-sonnet-4-5"};
    LegacyMetadataModel legacy;
    legacy.ID = "admin";
    legacy.Label = "Admin model";
    // The LiteLLM provider is "openai" but the endpoint equals vllm's base URL, so the model is
    // matched by endpoint; the third field reappears as MetadataGenerationModel{true} in the
    // expected catalog.
    legacy.LiteLLM = {"openai", "qwen3:8b", true, LegacyEndpoint{"http://vllm:8000/v1", ""}};
    // Equals the variable named by vllm's "$OPENAI_API_KEY", so both authentication sources agree;
    // the "authentication conflict" case changes only this.
    legacy.APIKeyEnv = "OPENAI_API_KEY";
    metadata.Default = "admin";
    metadata.Models = {legacy};
  }

  base::Result<config::ModelCatalog> Reconcile() const {
    return ReconcileCatalog(metadata, pi, settings, choices);
  }
};

TEST(ReconcileCatalog, BuildsOneCatalogFromAllThreeSources) {
  Sources sources;
  auto catalog = sources.Reconcile();
  ASSERT_TRUE(catalog) << catalog.error().Message();

  // The expected catalog has no "openai" provider, and the built-in provider's model has an empty
  // SessionModel because models.json says nothing about it.
  config::ModelCatalog want;
  want.Defaults.Interaction = "vllm/qwen3-8b";
  want.Embedding = {"ollama/nomic-embed-text", 768};
  config::ModelProvider& vllm = want.Providers["vllm"];
  vllm.Endpoint = config::ModelEndpoint{"http://vllm:8000/v1", ""};
  vllm.Authentication = {"secret_env", "OPENAI_API_KEY"};
  vllm.Session = config::ModelSessionAdapter{"openai_compatible"};
  // The metadata adapter keeps the legacy model's LiteLLM provider name even though the model now
  // lives under vllm.
  vllm.MetadataGeneration = config::ModelMetadataAdapter{"openai"};
  config::CatalogModel& qwen = vllm.Models["qwen3-8b"];
  qwen.Label = "Qwen 3 8B";
  qwen.UpstreamModel = "qwen3:8b";  // the Pi ID, which the name pattern refuses
  qwen.Session = config::SessionModel{true, {"text", "image"}, config::ModelCost{1.5, 2, 0.25, 0},
                                      131072, 8192,
                                      config::ModelCompatibility{true, false, false, "max_tokens", "qwen"}};
  qwen.MetadataGeneration = config::MetadataGenerationModel{true};
  config::ModelProvider& anthropic = want.Providers["anthropic"];
  anthropic.Authentication = {"pi_auth", ""};
  anthropic.Session = config::ModelSessionAdapter{"pi_builtin"};
  anthropic.Models["claude-sonnet-4-5"].Session = config::SessionModel{};
  EXPECT_EQ(*catalog, want);
}

// Either form of the session default, Pi ID or derived catalog name, must resolve to the same
// interaction default.
TEST(ReconcileCatalog, SessionDefaultInCatalogFormIsAccepted) {
  Sources sources;
  sources.choices.session_default = "vllm/qwen3-8b";
  auto catalog = sources.Reconcile();
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->Defaults.Interaction, "vllm/qwen3-8b");
}

TEST(ReconcileCatalog, MetadataModelWithoutMatchGetsItsOwnProvider) {
  Sources sources;
  LegacyMetadataModel deepseek;
  deepseek.ID = "ds";
  deepseek.Label = "DeepSeek";
  deepseek.LiteLLM = {"deepseek", "deepseek-chat", false, std::nullopt};
  deepseek.APIKeyEnv = "DEEPSEEK_API_KEY";
  // Inserted first, so it becomes models[0] while "admin" stays the default. Without an endpoint
  // it matches no Pi provider, so it gets a provider named after its LiteLLM provider, no session,
  // and no upstream model because "deepseek-chat" is already a valid name.
  sources.metadata.Models.insert(sources.metadata.Models.begin(), deepseek);
  auto catalog = sources.Reconcile();
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const config::ModelProvider& provider = catalog->Providers.at("deepseek");
  EXPECT_FALSE(provider.Endpoint);
  EXPECT_EQ(provider.Authentication, (config::ModelAuthentication{"secret_env", "DEEPSEEK_API_KEY"}));
  EXPECT_FALSE(provider.Session);
  EXPECT_EQ(provider.MetadataGeneration, config::ModelMetadataAdapter{"deepseek"});
  const config::CatalogModel& chat = provider.Models.at("deepseek-chat");
  EXPECT_EQ(chat.Label, "DeepSeek");
  EXPECT_EQ(chat.UpstreamModel, "");
  EXPECT_FALSE(chat.Session);
  EXPECT_EQ(chat.MetadataGeneration, config::MetadataGenerationModel{false});
}

TEST(ReconcileCatalog, SameEndpointMergesIntoTheModelOfAnotherProvider) {
  Sources sources;
  // LiteLLM calls the provider "openai"; the endpoint identifies Pi's vllm.
  auto catalog = sources.Reconcile();
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_FALSE(catalog->Providers.contains("openai"));
  // The metadata settings land on the Pi model itself, under its derived name.
  EXPECT_TRUE(catalog->Providers.at("vllm").Models.at("qwen3-8b").MetadataGeneration);
}

TEST(ReconcileCatalog, RefusesAmbiguousOrInconsistentSources) {
  struct Case {
    const char* name;
    std::function<void(Sources&)> change;
    std::string message;
  };
  // Messages carry the source file and the index of the offending entry, so appending gives index
  // 2 and inserting in front index 0. A model ID declared twice in models.json is reported as
  // missing, since no single declaration matches it.
  const Case cases[] = {
      {"three parts", [](Sources& s) { s.settings.EnabledModels.push_back("a/b/c"); },
       "deploy/pi/settings.json enabledModels[2]: canonical provider/model identity is required"},
      {"empty provider", [](Sources& s) { s.settings.EnabledModels.insert(s.settings.EnabledModels.begin(), "/b"); },
       "deploy/pi/settings.json enabledModels[0]: canonical provider/model identity is required"},
      {"empty model", [](Sources& s) { s.settings.EnabledModels.push_back("a/"); },
       "deploy/pi/settings.json enabledModels[2]: canonical provider/model identity is required"},
      {"repeated", [](Sources& s) { s.settings.EnabledModels.push_back("vllm/qwen3:8b"); },
       "deploy/pi/settings.json enabledModels[2]: duplicate identity \"vllm/qwen3:8b\""},
      {"missing from models.json", [](Sources& s) { s.settings.EnabledModels.push_back("vllm/absent"); },
       "deploy/pi/settings.json enabledModels[2]: \"vllm/absent\" is missing from deploy/pi/models.json"},
      {"listed twice in models.json",
       [](Sources& s) { s.pi.Providers["vllm"].Models.push_back(SessionPiModel("qwen3:8b", "again")); },
       "deploy/pi/settings.json enabledModels[0]: \"vllm/qwen3:8b\" is missing from deploy/pi/models.json"},
      {"not openai-completions", [](Sources& s) { s.pi.Providers["vllm"].API = "anthropic-messages"; },
       "deploy/pi/models.json provider \"vllm\": only explicit openai-completions endpoints can migrate"},
      {"no base URL", [](Sources& s) { s.pi.Providers["vllm"].BaseURL = ""; },
       "deploy/pi/models.json provider \"vllm\": only explicit openai-completions endpoints can migrate"},
      {"literal key", [](Sources& s) { s.pi.Providers["vllm"].APIKey = "sk-live-0123456789"; },
       "deploy/pi/models.json provider \"vllm\": API key cannot be reconciled without guessing"},
      {"bare dollar", [](Sources& s) { s.pi.Providers["vllm"].APIKey = "$"; },
       "deploy/pi/models.json provider \"vllm\": API key cannot be reconciled without guessing"},
      {"session default not enabled", [](Sources& s) { s.choices.session_default = "vllm/other"; },
       "session default \"vllm/other\" is not enabled by deploy/pi/settings.json"},
      {"litellm incomplete", [](Sources& s) { s.metadata.Models[0].LiteLLM.Provider = ""; },
       "metadataGeneration.models[0]: litellm.provider and litellm.model are required"},
      {"no legacy id", [](Sources& s) { s.metadata.Models[0].ID = ""; },
       "metadataGeneration.models[0]: id is required"},
      {"repeated legacy id",
       [](Sources& s) {
         // Keeps the ID "admin" but targets a different model, so only the repeated ID can cause
         // the refusal.
         LegacyMetadataModel again = s.metadata.Models[0];
         again.LiteLLM = {"deepseek", "deepseek-chat", false, std::nullopt};
         again.APIKeyEnv = "DEEPSEEK_API_KEY";
         s.metadata.Models.push_back(again);
       },
       "metadataGeneration.models[1]: duplicate legacy id \"admin\""},
      {"claimed twice",
       [](Sources& s) {
         // Same target under a new ID, so the only fault left is two legacy models resolving to
         // one catalog model.
         s.metadata.Models.push_back(s.metadata.Models[0]);
         s.metadata.Models[1].ID = "second";
       },
       "metadataGeneration.models[1]: canonical identity \"vllm/qwen3-8b\" is claimed by more than one "
       "legacy metadata model"},
      {"authentication conflict", [](Sources& s) { s.metadata.Models[0].APIKeyEnv = "OPENROUTER_API_KEY"; },
       "metadataGeneration.models[0]: provider \"vllm\" authentication conflicts between Pi and metadata "
       "generation"},
      {"endpoint conflict",
       [](Sources& s) {
         // Names vllm directly with a different base URL, so provider name and endpoint disagree.
         s.metadata.Models[0].LiteLLM = {"vllm", "fresh", false, LegacyEndpoint{"http://elsewhere/v1", ""}};
       },
       "metadataGeneration.models[0]: provider \"vllm\" endpoint conflicts between Pi and metadata generation"},
      {"adapter ambiguous",
       [](Sources& s) {
         // Same endpoint and model as the first entry under another LiteLLM provider name; the
         // expected message shows the adapter conflict is reported rather than the double claim
         // this also causes.
         LegacyMetadataModel second = s.metadata.Models[0];
         second.ID = "second";
         second.LiteLLM = {"hosted_vllm", "qwen3:8b", false, LegacyEndpoint{"http://vllm:8000/v1", ""}};
         s.metadata.Models.push_back(second);
       },
       "metadataGeneration.models[1]: provider \"vllm\" LiteLLM adapter is ambiguous"},
      {"matches two providers",
       [](Sources& s) {
         // A second provider with the same endpoint and model makes the metadata model's endpoint
         // match ambiguous.
         s.pi.Providers["mirror"] = s.pi.Providers["vllm"];
         s.settings.EnabledModels.push_back("mirror/qwen3:8b");
       },
       "metadataGeneration.models[0]: model identity matches more than one Pi provider"},
      {"default names no model", [](Sources& s) { s.metadata.Default = "nobody"; },
       "metadataGeneration.default does not identify one legacy model"},
      {"default without models", [](Sources& s) { s.metadata.Models.clear(); },
       "metadataGeneration.default is set without models"},
      {"default differs",
       [](Sources& s) {
         // Both identities are enabled, so the only fault left is that the legacy default resolves
         // to vllm/qwen3-8b while vllm/other is requested.
         s.settings.EnabledModels = {"vllm/qwen3:8b", "vllm/other"};
         s.choices.session_default = "vllm/other";
       },
       "migration_required: legacy metadata default differs from the requested interaction model; align the "
       "legacy default explicitly before migration"},
      // Derived catalog names: refused when still invalid or already taken.
      {"no valid name", [](Sources& s) {
         // The derived name still begins with a digit, like "8b", which the CatalogModelName table
         // refuses.
         s.pi.Providers["vllm"].Models.push_back(SessionPiModel("8b:q4", "digits first"));
         s.settings.EnabledModels.push_back("vllm/8b:q4");
       },
       "deploy/pi/settings.json enabledModels[2]: model ID \"8b:q4\" cannot be given a valid catalog model name"},
      {"derived name collides", [](Sources& s) {
         // A Pi ID that is already valid claims the same name that "qwen3:8b" derives.
         s.pi.Providers["vllm"].Models.push_back(SessionPiModel("qwen3-8b", "plain"));
         s.settings.EnabledModels.push_back("vllm/qwen3-8b");
       },
       "deploy/pi/settings.json enabledModels[2]: model ID \"qwen3-8b\" needs the catalog model name "
       "\"qwen3-8b\", which another model uses"},
      {"derived name collides with a metadata model",
       [](Sources& s) {
         // Lower-casing turns "QWEN3-8B" into the name already derived for "qwen3:8b"; the message
         // is prefixed with the field path.
         s.metadata.Models[0].LiteLLM = {"vllm", "QWEN3-8B", false, std::nullopt};
       },
       "metadataGeneration.models[0]: litellm.model: model ID \"QWEN3-8B\" needs the catalog model name "
       "\"qwen3-8b\", which another model uses"},
  };
  // Besides the exact message, no message may contain the literal key of the "literal key" case.
  for (const Case& c : cases) {
    Sources sources;
    c.change(sources);
    auto catalog = sources.Reconcile();
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_EQ(catalog.error().Message(), c.message) << c.name;
    EXPECT_THAT(catalog.error().Message(), Not(HasSubstr("sk-live"))) << c.name;
  }
}

TEST(CatalogModelName, KeepsValidNamesAndDerivesTheRest) {
  // Valid names pass unchanged; others are lower-cased with ":" and "/" turned into "-", e.g.
  // "Qwen/Qwen3-Coder:30B" gives "qwen-qwen3-coder-30b". "8b", ":x", which derives "-x", and the
  // empty ID are refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gpt-4.1-mini", "gpt-4.1-mini"},
      {"qwen3:8b", "qwen3-8b"},
      {"Qwen/Qwen3-Coder:30B", "qwen-qwen3-coder-30b"},
      {"llama3.1:8b-instruct-q4_K_M", "llama3.1-8b-instruct-q4_k_m"},
      {"\xc3\xa9t\xc3\xa9", std::nullopt},  // every byte of a non-ASCII letter becomes "-"
      {"8b", std::nullopt},
      {":x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(CatalogModelName(id), want) << id;
  // The limit is 64 characters: 64 upper-case letters derive a valid name, 65 do not.
  EXPECT_EQ(CatalogModelName(std::string(64, 'A')), std::string(64, 'a'));
  EXPECT_EQ(CatalogModelName(std::string(65, 'A')), std::nullopt);
}

TEST(SplitCanonical, ExactlyOneSlashWithBothParts) {
  EXPECT_EQ(SplitCanonical("a/b"), std::make_optional(std::make_pair(std::string("a"), std::string("b"))));
  // Refused: no slash, two slashes, an empty side, and the empty string.
  for (const char* bad : {"a", "a/b/c", "/b", "a/", "/", ""}) EXPECT_FALSE(SplitCanonical(bad)) << bad;
}

}  // namespace
}  // namespace krv::migrate
