/*
 * Builds a schema-2 model catalog from the legacy metadata catalog, the Pi model catalog and the
 * Pi settings, and refuses anything it would have to guess. ReconcileCatalog first walks the
 * enabled identities in settings order and creates a provider and model for each. These come from
 * the Pi catalog when it lists the provider, and are treated as built into Pi otherwise. It then
 * resolves the session default to its catalog form. Next it merges each legacy metadata model into
 * the provider and model it matches, or adds them. Last, the legacy metadata default must map to
 * the interaction default.
 */
#include "migrate/reconcile.h"

#include <map>
#include <set>
#include <vector>

#include "base/format.h"

namespace krv::migrate {
namespace {

// The authentication a metadata model asks for.
config::ModelAuthentication MetadataAuthentication(const LegacyMetadataModel& model) {
  if (!model.APIKeyEnv.empty()) return {"secret_env", model.APIKeyEnv};
  return {"none", ""};
}

std::optional<config::ModelEndpoint> MetadataEndpoint(const LegacyMetadataModel& model) {
  if (!model.LiteLLM.Endpoint) return std::nullopt;
  // Carries the API version too. Pi providers are built with an empty API version, so they compare
  // equal only to a metadata endpoint without one.
  return config::ModelEndpoint{model.LiteLLM.Endpoint->BaseURL, model.LiteLLM.Endpoint->APIVersion};
}

// A model whose key is already its ID has no UpstreamModel, so the key stands in. The result
// refers to one of the arguments.
const std::string& UpstreamName(const std::string& key, const config::CatalogModel& model) {
  return model.UpstreamModel.empty() ? key : model.UpstreamModel;
}

// Adds the model with legacy ID id to provider under its catalog name, or
// says why it cannot be added. where names the entry in messages.
base::Result<config::CatalogModel*> AddModel(config::ModelProvider& provider,
                                             const std::string& id, const std::string& where) {
  auto name = CatalogModelName(id);
  if (!name) {
    return base::Fail(base::Sprintf("%s: model ID %q cannot be given a valid catalog model name",
                                    where, id));
  }
  // Two different IDs can derive the same name, for example "a-b" and "a:b". The second is refused
  // rather than overwriting the first.
  if (provider.Models.contains(*name)) {
    return base::Fail(base::Sprintf("%s: model ID %q needs the catalog model name %q, which another model uses",
                                    where, id, *name));
  }
  config::CatalogModel& model = provider.Models[*name];
  // UpstreamModel is set only when the name differs, which UpstreamName relies on to recover the
  // ID.
  if (*name != id) model.UpstreamModel = id;
  return &model;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitCanonical(std::string_view identity) {
  // Needs exactly one slash with text on both sides: "p/m" splits into p and m, while "p/m/x",
  // "/m" and "p/" are refused.
  const std::size_t slash = identity.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == identity.size() ||
      identity.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(identity.substr(0, slash)), std::string(identity.substr(slash + 1)));
}

std::optional<std::string> CatalogModelName(std::string_view id) {
  // A valid ID is kept as it is. Otherwise ASCII capitals are lowered and every other byte outside
  // a-z, 0-9, '.', '_' and '-' becomes '-'. So an invalid "Ab:1" becomes "ab-1".
  if (config::ValidCatalogName(id)) return std::string(id);
  std::string name;
  name.reserve(id.size());
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    name.push_back(kept ? c : '-');
  }
  // Replacement fixes characters only, so ValidCatalogName can still refuse the result. The caller
  // then reports the ID as unmigratable.
  if (!config::ValidCatalogName(name)) return std::nullopt;
  return name;
}

base::Result<config::ModelAuthentication> MigratePiAuthentication(const std::string& name,
                                                                  const PiProvider& provider) {
  if (provider.BaseURL.empty() || provider.API != "openai-completions") {
    return base::Fail(base::Sprintf(
        "deploy/pi/models.json provider %q: only explicit openai-completions endpoints can migrate", name));
  }
  // "$NAME" becomes secret_env reading NAME. A lone "$" is too short, and like any value other
  // than "local" it is refused. The message leaves the value out.
  if (provider.APIKey.size() > 1 && provider.APIKey.front() == '$') {
    return config::ModelAuthentication{"secret_env", provider.APIKey.substr(1)};
  }
  if (provider.APIKey == "local") return config::ModelAuthentication{"none", ""};
  // The value may be a literal key: it is never part of the message.
  return base::Fail(base::Sprintf(
      "deploy/pi/models.json provider %q: API key cannot be reconciled without guessing", name));
}

base::Result<std::string> MergeMetadataModel(config::ModelCatalog& catalog,
                                             const LegacyMetadataModel& legacy) {
  const LegacyLiteLLM& litellm = legacy.LiteLLM;
  if (litellm.Provider.empty() || litellm.Model.empty()) {
    return base::Fail("litellm.provider and litellm.model are required");
  }
  const std::optional<config::ModelEndpoint> endpoint = MetadataEndpoint(legacy);

  // With an endpoint, providers match by equal endpoint whatever their name, so the model can land
  // in a Pi provider named differently from its litellm provider. Without an endpoint, only the
  // provider of that exact name is searched. Either way the model's upstream name must equal
  // litellm.model.
  std::vector<std::pair<std::string, std::string>> matches;
  for (const auto& [provider_name, provider] : catalog.Providers) {
    if (endpoint ? provider.Endpoint != endpoint : provider_name != litellm.Provider) continue;
    for (const auto& [model_name, model] : provider.Models) {
      if (UpstreamName(model_name, model) == litellm.Model) matches.emplace_back(provider_name, model_name);
    }
  }
  // Two providers sharing the endpoint and both listing the model cannot be told apart.
  if (matches.size() > 1) return base::Fail("model identity matches more than one Pi provider");

  // With no match, the provider is the litellm provider name, which may already exist from the Pi
  // files without this model.
  std::string provider_name = litellm.Provider;
  std::optional<std::string> model_name;
  if (matches.size() == 1) {
    provider_name = matches.front().first;
    model_name = matches.front().second;
  }

  const config::ModelAuthentication authentication = MetadataAuthentication(legacy);
  auto found = catalog.Providers.find(provider_name);
  // A provider created here gets no session adapter, because only metadata generation uses it.
  if (found == catalog.Providers.end()) {
    config::ModelProvider provider;
    provider.Endpoint = endpoint;
    provider.Authentication = authentication;
    provider.MetadataGeneration = config::ModelMetadataAdapter{litellm.Provider};
    found = catalog.Providers.emplace(provider_name, std::move(provider)).first;
  } else {
    config::ModelProvider& provider = found->second;
    // An existing provider must agree on authentication. A Pi "$VAR" key equals an apiKeyEnv of
    // VAR, and "local" equals no apiKeyEnv.
    if (provider.Authentication != authentication) {
      return base::Fail(base::Sprintf(
          "provider %q authentication conflicts between Pi and metadata generation", provider_name));
    }
    if (endpoint && provider.Endpoint != endpoint) {
      return base::Fail(
          base::Sprintf("provider %q endpoint conflicts between Pi and metadata generation", provider_name));
    }
    // Another metadata model that gave this provider a different litellm provider makes the
    // adapter ambiguous. The same one is simply written again.
    if (provider.MetadataGeneration && provider.MetadataGeneration->LiteLLMProvider != litellm.Provider) {
      return base::Fail(base::Sprintf("provider %q LiteLLM adapter is ambiguous", provider_name));
    }
    provider.MetadataGeneration = config::ModelMetadataAdapter{litellm.Provider};
  }
  config::ModelProvider& provider = found->second;

  config::CatalogModel* model = nullptr;
  if (model_name) {
    model = &provider.Models.at(*model_name);
  } else {
    auto added = AddModel(provider, litellm.Model, "litellm.model");
    if (!added) return std::unexpected(added.error());
    model = *added;
    // AddModel succeeded, so the name derivation has a value here.
    model_name = CatalogModelName(litellm.Model);
  }
  const std::string identity = provider_name + "/" + *model_name;
  // A model already holding metadata generation was claimed by an earlier metadata model in this
  // loop.
  if (model->MetadataGeneration) {
    return base::Fail(
        base::Sprintf("canonical identity %q is claimed by more than one legacy metadata model", identity));
  }
  // A label from the Pi files wins, and the legacy label fills only an empty one.
  if (model->Label.empty()) model->Label = legacy.Label;
  if (*model_name != litellm.Model) model->UpstreamModel = litellm.Model;
  model->MetadataGeneration = config::MetadataGenerationModel{litellm.DisableThinking};
  return identity;
}

base::Result<config::ModelCatalog> ReconcileCatalog(const LegacyMetadataCatalog& metadata,
                                                    const PiCatalog& pi,
                                                    const PiSettings& settings,
                                                    const CatalogChoices& choices) {
  config::ModelCatalog catalog;
  // Held as given for now and replaced by its catalog form once the enabled identities are known.
  // The embedding is left for Validate in the caller to check.
  catalog.Defaults.Interaction = choices.session_default;
  catalog.Embedding = {choices.embedding_id, choices.embedding_dimensions};

  // Enabled identity as written -> identity in the catalog (they differ when
  // the model ID needed a derived catalog name).
  std::map<std::string, std::string> enabled;
  for (std::size_t j = 0; j < settings.EnabledModels.size(); ++j) {
    const std::string& identity = settings.EnabledModels[j];
    const std::string where = base::Sprintf("deploy/pi/settings.json enabledModels[%d]", j);
    auto parts = SplitCanonical(identity);
    if (!parts) return base::Fail(where + ": canonical provider/model identity is required");
    // Duplicates are found on the as-written text, before any name derivation.
    if (enabled.contains(identity)) {
      return base::Fail(base::Sprintf("%s: duplicate identity %q", where, identity));
    }
    const auto& [provider_name, model_id] = *parts;
    config::CatalogModel* model = nullptr;
    auto pi_provider = pi.Providers.find(provider_name);
    if (pi_provider != pi.Providers.end()) {
      const PiModel* source = nullptr;
      int count = 0;
      for (const PiModel& candidate : pi_provider->second.Models) {
        if (candidate.ID == model_id) {
          source = &candidate;
          ++count;
        }
      }
      // Zero models with that ID, or more than one, are both refused.
      if (count != 1) {
        return base::Fail(base::Sprintf("%s: %q is missing from deploy/pi/models.json", where, identity));
      }
      // Only the first enabled model of a Pi provider creates it, so its authentication is
      // migrated once.
      if (!catalog.Providers.contains(provider_name)) {
        auto authentication = MigratePiAuthentication(provider_name, pi_provider->second);
        if (!authentication) return std::unexpected(authentication.error());
        config::ModelProvider provider;
        provider.Endpoint = config::ModelEndpoint{pi_provider->second.BaseURL, ""};
        provider.Authentication = *authentication;
        provider.Session = config::ModelSessionAdapter{"openai_compatible"};
        catalog.Providers.emplace(provider_name, std::move(provider));
      }
      auto added = AddModel(catalog.Providers.at(provider_name), model_id, where);
      if (!added) return std::unexpected(added.error());
      model = *added;
      model->Label = source->Name;
      config::SessionModel session;
      session.Reasoning = source->Reasoning;
      session.Input = source->Input;
      session.Cost = source->Cost;
      session.ContextWindow = source->ContextWindow;
      session.MaxTokens = source->MaxTokens;
      session.Compatibility = source->Compat;
      model->Session = std::move(session);
    } else {
      // A provider built into Pi: Pi supplies the model's properties itself.
      if (!catalog.Providers.contains(provider_name)) {
        config::ModelProvider provider;
        provider.Authentication = {"pi_auth", ""};
        provider.Session = config::ModelSessionAdapter{"pi_builtin"};
        catalog.Providers.emplace(provider_name, std::move(provider));
      }
      auto added = AddModel(catalog.Providers.at(provider_name), model_id, where);
      if (!added) return std::unexpected(added.error());
      model = *added;
      // An empty session marks a model whose properties Pi supplies.
      model->Session = config::SessionModel{};
    }
    // Maps the as-written identity to its catalog form, for example "p/Ab:1" to "p/ab-1". AddModel
    // already succeeded, so the dereference has a value.
    enabled.emplace(identity, provider_name + "/" + *CatalogModelName(model_id));
  }

  // The session default may be given as enabled in settings.json or in its
  // catalog form; the catalog records the catalog form.
  auto chosen = enabled.find(choices.session_default);
  if (chosen != enabled.end()) {
    catalog.Defaults.Interaction = chosen->second;
  } else {
    bool catalog_form = false;
    // Not an as-written identity, so it is accepted only if it equals one of the catalog forms,
    // checked across all entries.
    for (const auto& [written, in_catalog] : enabled) catalog_form = catalog_form || in_catalog == choices.session_default;
    if (!catalog_form) {
      return base::Fail(base::Sprintf("session default %q is not enabled by deploy/pi/settings.json",
                                      choices.session_default));
    }
  }

  std::map<std::string, std::string> legacy_ids;  // legacy metadata ID -> canonical identity
  for (std::size_t k = 0; k < metadata.Models.size(); ++k) {
    const LegacyMetadataModel& legacy = metadata.Models[k];
    // Merging comes before the id checks, so a merge error is the one reported for an entry that
    // also lacks an id.
    auto identity = MergeMetadataModel(catalog, legacy);
    if (!identity) return base::Fail(base::Errorf("metadataGeneration.models[%d]: %w", k, identity.error()));
    if (legacy.ID.empty()) return base::Fail(base::Sprintf("metadataGeneration.models[%d]: id is required", k));
    if (legacy_ids.contains(legacy.ID)) {
      return base::Fail(base::Sprintf("metadataGeneration.models[%d]: duplicate legacy id %q", k, legacy.ID));
    }
    legacy_ids.emplace(legacy.ID, *identity);
  }
  // With models, the legacy default must be one of their ids, and that id's identity must equal
  // the interaction default. A default resolving to p/m passes only when the interaction default
  // is p/m.
  if (!metadata.Models.empty()) {
    auto found = legacy_ids.find(metadata.Default);
    if (found == legacy_ids.end()) {
      return base::Fail("metadataGeneration.default does not identify one legacy model");
    }
    if (found->second != catalog.Defaults.Interaction) {
      return base::Fail(
          "migration_required: legacy metadata default differs from the requested interaction model; "
          "align the legacy default explicitly before migration");
    }
  } else if (!metadata.Default.empty()) {
    // With no models, any non-empty default is refused.
    return base::Fail("metadataGeneration.default is set without models");
  }
  return catalog;
}

}  // namespace krv::migrate
