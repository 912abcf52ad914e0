// Fuzz harness: the update and restart state files and the image override files.
//
// A state that decodes must encode to a document that decodes to the same
// encoding; an override image that decodes must survive a rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pi/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = krv::pi::ParseState(text)) {
    const std::string encoded = krv::pi::EncodeState(*state);
    auto again = krv::pi::ParseState(encoded);
    if (!again || krv::pi::EncodeState(*again) != encoded) std::abort();
  }
  if (auto image = krv::pi::ParseLifecycleOverride(text)) {
    auto again = krv::pi::ParseLifecycleOverride(krv::pi::LifecycleOverrideText(*image));
    if (!again || *again != *image) std::abort();
  }
  return 0;
}
