// Fuzz harness: decoding of the backup manifest (DecodeManifest).
//
// A manifest that decodes must encode, and the encoded text must decode to
// the same record and encode to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backuparchive/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = krv::backuparchive::DecodeManifest(text);
  if (!manifest) return 0;
  auto encoded = manifest->JSON();
  if (!encoded) return 0;  // a time outside the years 0000..9999 cannot be written
  auto again = krv::backuparchive::DecodeManifest(*encoded);
  if (!again || !(*again == *manifest)) std::abort();
  auto reencoded = again->JSON();
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
