// Fuzz harness: the sealed plan verifier.
//
// Arbitrary bytes must verify only when they are a sealed plan; a plan sealed
// here from fuzzed texts must verify, and must stop verifying once any one of
// its bytes changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plan/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key(krv::plan::kKeyBytes, '\x5a');
  (void)krv::plan::VerifyPlan(text, key);

  krv::plan::Plan plan;
  plan.platform = std::string(text.substr(0, size / 2));
  plan.workspace_revision = std::string(text.substr(size / 2));
  plan.report.Add(std::string(text.substr(0, size / 3)), "passed", "f", "a");
  auto seal = krv::plan::seal(key, plan);
  if (!seal) std::abort();
  plan.input_seal = *seal;
  std::string encoded = krv::plan::EncodePlan(plan);
  if (!krv::plan::VerifyPlan(encoded, key)) std::abort();
  if (size > 0) {
    const std::size_t at = data[0] % encoded.size();
    encoded[at] = static_cast<char>(encoded[at] ^ (data[size - 1] | 1));
    if (krv::plan::VerifyPlan(encoded, key)) std::abort();
  }
  return 0;
}
