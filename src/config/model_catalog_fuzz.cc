// Fuzz harness: the model catalog (strict YAML decoding, normalisation,
// validation and flattening into runtime models).
//
// Input: one YAML document holding a modelCatalog mapping.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/model_catalog.h"
#include "config/yaml_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = krv::config::LoadFirstDocument(text);
  if (!node) return 0;
  const krv::config::YamlNode& root = *node;
  auto catalog = krv::config::DecodeModelCatalog(root);
  if (!catalog) return 0;
  if (!catalog->NormalizeDefaults()) return 0;
  // No secrets file: the secret_env checks stop before any file is read.
  const std::map<std::string, std::string> env = {{"KRV_MODEL_API_KEY", "x"}};
  (void)catalog->Validate(env);

  std::size_t count = 0;
  for (const auto& [name, provider] : catalog->Providers) count += provider.Models.size();
  const auto models = catalog->RuntimeModels();
  if (models.size() != count) std::abort();
  for (std::size_t i = 1; i < models.size(); ++i) {
    if (!(models[i - 1].ID < models[i].ID)) std::abort();
  }
  return 0;
}
