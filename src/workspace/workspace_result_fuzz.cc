// Fuzzes the decoding and validation of a maintenance container's result and
// the redacted renderings of every result it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = krv::workspace::ParseResponse(text);
  if (result) {
    const std::vector<std::string> secrets = {"ok", "sha256"};
    (void)krv::workspace::EncodeResult(*result, secrets);
    (void)krv::workspace::Human(*result, secrets);
  }
  return 0;
}
