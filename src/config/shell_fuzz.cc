// Fuzz harness: the shell settings (strict YAML decoding and normalisation).
//
// Input: one YAML document holding a shell mapping.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/shell.h"
#include "config/yaml_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = krv::config::LoadFirstDocument(text);
  if (!node) return 0;
  const krv::config::YamlNode& root = *node;
  auto shell = krv::config::DecodeShell(root);
  if (!shell) return 0;
  (void)krv::config::wellFormedLocale(shell->DefaultLocale);
  if (!shell->NormalizeDefaults()) return 0;
  // Normalised settings are complete and stay as they are when normalised again.
  if (shell->Mode.empty() || shell->DefaultLocale.empty()) std::abort();
  if (!krv::config::wellFormedLocale(shell->DefaultLocale)) std::abort();
  krv::config::Shell again = *shell;
  if (!again.NormalizeDefaults() || !(again == *shell)) std::abort();
  return 0;
}
