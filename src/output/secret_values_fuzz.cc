// Fuzz harness: extraction of secret values from one secret file's bytes
// (PEM, JSON, env-file or plain content).
//
// The whole content (without trailing line breaks) always comes first, and
// what is extracted must stay within the secret-file limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto values = krv::output::detail::extractSecretValues(content);
  if (!values || values->empty()) return 0;

  std::string_view whole = content;
  while (!whole.empty() && (whole.back() == '\r' || whole.back() == '\n')) whole.remove_suffix(1);
  if (values->front() != whole) std::abort();
  // One value per JSON scalar, or two per env key (the value and, when it
  // leans on an unset variable, its literal text), besides the whole content.
  const std::size_t limit = 1 + std::max<std::size_t>(krv::output::kMaxSecretJSONScalars,
                                                      2 * krv::output::kMaxSecretEnvKeys);
  if (values->size() > limit) std::abort();
  // The values of the redaction list are used as patterns over every output.
  (void)krv::output::Sanitizer(*values).Sanitize(content);
  return 0;
}
