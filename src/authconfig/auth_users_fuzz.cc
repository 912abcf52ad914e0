// Feeds arbitrary bytes to the users.yaml decoder. A registry that decodes
// and validates must encode to a document that decodes to the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authconfig/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto registry = krv::authconfig::DecodeRegistry(bytes);
  if (registry && krv::authconfig::ValidateRegistry(*registry)) {
    auto encoded = krv::authconfig::EncodeRegistry(*registry);
    if (!encoded) std::abort();
    auto again = krv::authconfig::DecodeRegistry(*encoded);
    if (!again || !(*again == *registry)) std::abort();
  }
  return 0;
}
