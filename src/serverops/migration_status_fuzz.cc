// Fuzzes the decoding of the session migrator's status and its redacted encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverops/serverops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto status = krv::serverops::ParseMigrationStatus(text);
  if (status) {
    const std::vector<std::string> secrets = {"secret", "a"};
    (void)krv::serverops::EncodeMigrationStatus(*status, secrets);
  }
  return 0;
}
