// Fuzz harness: the URL parser (config::ParseURL).
//
// What parses must be made of the input's own pieces: a lower-case scheme,
// a host name inside the host, a port of at most 65535, and no control or
// white-space byte anywhere.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/url.h"

namespace {

bool Clean(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = krv::config::ParseURL(text);
  if (!url) return 0;
  if (url->Scheme.empty() || !Clean(text)) std::abort();
  for (char c : url->Scheme) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (url->Host.find(url->Hostname) == std::string::npos) std::abort();
  if (!url->Port.empty()) {
    if (url->Port.size() > 5 || std::stoul(url->Port) > 65535) std::abort();
    if (!std::string_view(url->Host).ends_with(":" + url->Port)) std::abort();
  }
  if (!url->HasQuery && !url->RawQuery.empty()) std::abort();
  if (!url->HasFragment && !url->Fragment.empty()) std::abort();
  if (!url->Opaque.empty() && (!url->Host.empty() || !url->Path.empty())) std::abort();
  return 0;
}
