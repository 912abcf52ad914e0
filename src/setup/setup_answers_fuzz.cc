// Fuzz harness: setup's answer text checks, the environment-file quoting and
// the secret bundle check.
//
// Input: one answer value (also read as a secret bundle). A value the quoting
// accepts must read back through the env-file parser as exactly itself, and
// an answer that passes the printable-text check must be quotable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dotenv/dotenv.h"
#include "setup/answers.h"
#include "setup/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)krv::setup::ValidateSecretBundleText(value);
  auto quoted = krv::setup::QuoteEnvironmentValue(value);
  if (quoted.has_value() != krv::setup::PrintableText(value)) std::abort();
  if (!quoted) return 0;
  const krv::dotenv::Lookup lookup = [](std::string_view) -> std::optional<std::string> {
    return std::string("set");
  };
  auto entries = krv::dotenv::ParseEntries("K=" + *quoted + "\nNEXT=1\n", lookup);
  if (!entries || entries->size() != 2 || (*entries)[0].Key != "K" || (*entries)[0].Value != value) {
    std::abort();
  }
  return 0;
}
