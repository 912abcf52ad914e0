// Fuzz harness: the offline checks of prepared documents: the YAML document
// walk (placeholders, aliases, merge keys, duplicate keys) and the literal
// environment file.
//
// Input: the bytes of a prepared document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krv::documents::Report yaml;
  if (krv::documents::CheckYAMLText(text, "doc.yaml", yaml) != yaml.ok()) std::abort();
  krv::documents::Report env;
  if (krv::documents::CheckEnvironmentText(text, env) != env.ok()) std::abort();
  if (env.issues.size() > 1 || yaml.issues.size() > 1) std::abort();
  return 0;
}
