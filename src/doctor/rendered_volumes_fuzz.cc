// Fuzzes the volume validation of a rendered Compose configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "doctor/doctor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)krv::doctor::ValidateVolumes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
