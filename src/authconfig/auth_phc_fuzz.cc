// Feeds arbitrary bytes to the PHC hash parser. An accepted hash must be
// exactly the canonical text rebuilt from its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "authconfig/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto phc = krv::authconfig::ParsePHC(text);
  if (phc) {
    const std::string rebuilt = "$argon2id$v=19$m=65536,t=3,p=1$" +
                                krv::authconfig::Base64RawEncode(phc->salt) + "$" +
                                krv::authconfig::Base64RawEncode(phc->key);
    if (rebuilt != text) std::abort();
  }
  std::string decoded;
  if (krv::authconfig::Base64RawDecode(text, decoded) &&
      krv::authconfig::Base64RawEncode(decoded) != text) {
    std::abort();
  }
  return 0;
}
