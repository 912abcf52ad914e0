// Fuzz harness: Compose's rendered configuration and the container mounts.
//
// Decoded mounts always have a fingerprint and match themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pi/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto image = krv::pi::ParseRenderedConfiguration(text)) {
    if (image->Reference.empty() || image->ConfigurationSHA256.size() != 64) std::abort();
  }
  for (std::string_view os : {"linux", "darwin"}) {
    if (auto mounts = krv::pi::ParseMounts(text, os)) {
      if (mounts->empty() || !krv::pi::SameMounts(*mounts, *mounts)) std::abort();
    }
  }
  return 0;
}
