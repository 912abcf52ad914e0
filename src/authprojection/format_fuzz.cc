// Feeds arbitrary bytes to the selector and manifest decoders. Whatever they
// accept must re-encode to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authprojection/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto selector = krv::authprojection::DecodeSelector(bytes)) {
    auto again = krv::authprojection::EncodeSelector(*selector);
    if (!again || *again != bytes) std::abort();
  }
  if (auto manifest = krv::authprojection::DecodeManifest(bytes)) {
    auto again = krv::authprojection::EncodeManifest(*manifest);
    if (!again || *again != bytes) std::abort();
  }
  return 0;
}
