#pragma once

// Reconciliation of the three legacy model sources into one model catalog of
// the current descriptor schema. Ambiguous input is refused, never guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/model_catalog.h"
#include "migrate/legacy.h"

namespace krv::migrate {

// What the operator chose on the command line.
struct CatalogChoices {
  std::string session_default;  // "provider/model", one of the enabled models
  std::string embedding_id;
  std::int64_t embedding_dimensions = 0;
};

// Splits a canonical identity "provider/model" (exactly one "/", both parts
// non-empty); nullopt otherwise.
std::optional<std::pair<std::string, std::string>> SplitCanonical(std::string_view identity);

// The catalog name of a legacy model ID. An ID the catalog's name pattern
// accepts is its own name. Any other ID (such as "qwen3:8b") is lower-cased
// and every character outside [a-z0-9._-] becomes "-"; the ID itself is then
// kept as the model's upstream name. nullopt when even that is no valid name.
std::optional<std::string> CatalogModelName(std::string_view id);

// The Pi provider's authentication in catalog form: "$NAME" is secret_env with
// NAME, "local" is none; only explicit openai-completions endpoints migrate.
base::Result<config::ModelAuthentication> MigratePiAuthentication(const std::string& name,
                                                                  const PiProvider& provider);

// Merges one legacy metadata model into the catalog and returns the canonical
// identity ("provider/model") of the catalog model that now carries it.
base::Result<std::string> MergeMetadataModel(config::ModelCatalog& catalog,
                                             const LegacyMetadataModel& model);

// Builds the catalog: the enabled Pi models first, in order, then the legacy
// metadata models merged into them. The result is not yet validated.
base::Result<config::ModelCatalog> ReconcileCatalog(const LegacyMetadataCatalog& metadata,
                                                    const PiCatalog& pi,
                                                    const PiSettings& settings,
                                                    const CatalogChoices& choices);

}  // namespace krv::migrate
