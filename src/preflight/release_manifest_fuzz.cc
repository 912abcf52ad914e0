// Fuzz harness: the release manifest decoder and its validation.
//
// A manifest that decodes must encode to a document that decodes to the same
// manifest, and validation must give the same answer for both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "preflight/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = krv::preflight::DecodeManifest(text);
  if (!manifest) return 0;
  const bool valid = krv::preflight::Validate(*manifest).has_value();
  auto again = krv::preflight::DecodeManifest(krv::preflight::ToJSON(*manifest).dump());
  if (!again || !(*again == *manifest)) std::abort();
  if (krv::preflight::Validate(*again).has_value() != valid) std::abort();
  (void)krv::preflight::SafeRelative(text);
  return 0;
}
