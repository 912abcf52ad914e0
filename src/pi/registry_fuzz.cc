// Fuzz harness: the registry's package document and the Pi runtime manifest.
//
// A newest stable version, when found, is itself a stable strict version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pi/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto latest = krv::pi::LatestStableFromDocument(text)) {
    auto version = krv::pi::ParseSemanticVersion(*latest);
    if (!version || !version->Stable()) std::abort();
  }
  (void)krv::pi::ParseRuntimePackageManifest(text);
  return 0;
}
