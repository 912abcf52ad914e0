// Feeds arbitrary bytes to the diagnostics report decoder and, split into
// chunks, to the device-prompt stream. An accepted report must re-encode to a
// report that decodes to the same record; a shown prompt is one clean line.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "authconfig/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto report = krv::authconfig::DecodeAuthDiagnostics(bytes)) {
    auto again = krv::authconfig::DecodeAuthDiagnostics(krv::authconfig::EncodeAuthDiagnostics(*report));
    if (!again || !(*again == *report)) std::abort();
  }
  std::ostringstream out;
  krv::authconfig::DevicePromptStream stream({"secret-value"}, out);
  const std::size_t half = size / 2;
  stream.Observe(bytes.substr(0, half));
  stream.Observe(bytes.substr(half));
  (void)stream.Finish();
  const std::string shown = out.str();
  if (!shown.empty()) {
    // The scheme is matched without regard to case, as URL schemes are.
    std::string scheme = shown.substr(0, 13);
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "open https://" || shown.back() != '\n' ||
        shown.find('\n') != shown.size() - 1 || shown.find("secret-value") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
