// Fuzz harness: strict semantic versions and pulled image references.
//
// The order of versions is a strict weak order on the input's halves, and the
// canonical form of a reference is canonical itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pi/operations.h"
#include "pi/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  auto va = krv::pi::ParseSemanticVersion(a);
  auto vb = krv::pi::ParseSemanticVersion(b);
  if (va && vb && krv::pi::Less(*va, *vb) && krv::pi::Less(*vb, *va)) std::abort();
  if (va && krv::pi::Less(*va, *va)) std::abort();
  if (auto canonical = krv::pi::CanonicalDigestReference(text)) {
    auto again = krv::pi::CanonicalDigestReference(*canonical);
    if (!again || *again != *canonical) std::abort();
  }
  return 0;
}
