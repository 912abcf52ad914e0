// Fuzz harness: the legacy model sources (legacy descriptor YAML, Pi
// models.json and settings.json), their reconciliation into a model catalog
// and the candidate descriptor written from it.
//
// Input: up to three parts separated by lines "--8<--": the legacy
// descriptor, models.json and settings.json. Every part is parsed on its own;
// when all three parse, they are reconciled with the first enabled model as
// the session default. A candidate whose catalog validates must read back as
// a descriptor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/installation.h"
#include "migrate/legacy.h"
#include "migrate/migration.h"
#include "migrate/reconcile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  constexpr std::string_view kSeparator = "\n--8<--\n";
  std::size_t start = 0;
  while (parts.size() < 2) {
    const std::size_t at = text.find(kSeparator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + kSeparator.size();
  }
  parts.push_back(text.substr(start));

  auto legacy = krv::migrate::ParseLegacyDescriptor(parts[0]);
  if (parts.size() < 3) {
    (void)krv::migrate::ParsePiCatalog(parts.back());
    (void)krv::migrate::ParsePiSettings(parts.back());
    return 0;
  }
  auto pi = krv::migrate::ParsePiCatalog(parts[1]);
  auto settings = krv::migrate::ParsePiSettings(parts[2]);
  if (!legacy || !pi || !settings || settings->EnabledModels.empty()) return 0;

  const krv::migrate::CatalogChoices choices{settings->EnabledModels.front(), "ollama/nomic-embed-text", 768};
  auto catalog = krv::migrate::ReconcileCatalog(legacy->MetadataGeneration, *pi, *settings, choices);
  if (!catalog) return 0;
  // No secrets file: secret_env providers stop at the KRV_SECRETS_FILE check.
  const std::map<std::string, std::string> env;
  if (!catalog->Validate(env)) return 0;
  auto candidate = krv::migrate::EncodeCandidate(*legacy, *catalog);
  if (!candidate) return 0;
  if (!krv::config::DecodeDescriptorText(*candidate)) std::abort();
  return 0;
}
