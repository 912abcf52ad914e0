// Fuzz harness: the env-file parser (dotenv::Parse and ParseMap).
//
// Input: the file's content. Both calls must agree, the map must be the last
// assignment of each key, and a failure must carry the parse error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  // A fixed environment, so that lookups of outside variables are exercised too.
  const krv::dotenv::Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/root");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };

  auto pairs = krv::dotenv::Parse(content, lookup);
  auto map = krv::dotenv::ParseMap(content, lookup);
  if (pairs.has_value() != map.has_value()) std::abort();
  if (!pairs) {
    if (!pairs.error().Is(krv::dotenv::ErrParse())) std::abort();
    return 0;
  }
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : *pairs) {
    if (key.empty()) std::abort();
    last.insert_or_assign(key, value);
  }
  if (last != *map) std::abort();
  return 0;
}
