// Fuzz harness: the secrets file named by KRV_SECRETS_FILE, as the model
// catalog and metadata generation read it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secrets = krv::config::detail::parseMetadataGenerationSecrets(text);
  if (!secrets) return 0;
  const auto& allowed = krv::config::AllowedSecretsFileKeys();
  for (const auto& [key, value] : *secrets) {
    bool known = false;
    for (const auto& name : allowed) known = known || name == key;
    if (!known) std::abort();
    if (value.find('\n') != std::string_view::npos) std::abort();
    (void)krv::config::detail::usableMetadataGenerationSecret(value);
  }
  return 0;
}
