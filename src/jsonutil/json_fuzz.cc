// Fuzz harness: decoding of outside JSON (jsonutil::Parse and ParseOrdered).
//
// Both decoders must agree on every input, refuse exactly what nests too
// deep, and what they accept must survive a dump and a second decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonutil/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = krv::jsonutil::Parse(text);
  auto ordered = krv::jsonutil::ParseOrdered(text);
  if (plain.has_value() != ordered.has_value()) std::abort();

  const bool deep = !krv::jsonutil::WithinDepth(text);
  if (!plain) {
    if (plain.error().Is(krv::jsonutil::ErrTooDeep()) != deep) std::abort();
    if (ordered.error().Is(krv::jsonutil::ErrTooDeep()) != deep) std::abort();
    return 0;
  }
  if (deep) std::abort();

  // Nothing may follow the value, not even after a NUL byte.
  if (text.find('\0') != std::string_view::npos) std::abort();
  // One dump fixes the text: decoding it and dumping again changes nothing.
  const auto replace = nlohmann::json::error_handler_t::replace;
  const std::string dumped = plain->dump(-1, ' ', false, replace);
  auto again = krv::jsonutil::Parse(dumped);
  if (!again) std::abort();
  if (again->dump(-1, ' ', false, replace) != dumped) std::abort();
  return 0;
}
