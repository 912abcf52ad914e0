// Feeds arbitrary bytes to the auth.yaml decoder. A configuration that
// decodes must encode to a document that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authconfig/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = krv::authconfig::DecodeConfig(bytes);
  if (config) {
    (void)krv::authconfig::ValidConfig(*config);
    // Every decoded text is valid UTF-8, so the record always encodes.
    auto encoded = krv::authconfig::EncodeConfig(*config);
    if (!encoded) std::abort();
    auto again = krv::authconfig::DecodeConfig(*encoded);
    if (!again || !(*again == *config)) std::abort();
  }
  return 0;
}
