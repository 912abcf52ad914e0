// Fuzzes the decoding of a Compose container listing (array, one object per
// line, or empty) and the target listing rendered from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverops/serverops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto containers = krv::serverops::detail::ParseContainers(text);
  if (containers) {
    (void)krv::serverops::RemovalTargets("korvane-0123456789ab", *containers, {"core"});
  }
  return 0;
}
