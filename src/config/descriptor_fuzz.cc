// Fuzz harness: the installation descriptor, decoded as Load decodes it
// (YAML parsing, one strictly decoded document, catalog and shell defaults),
// and the whole node tree of every document walked.
//
// Input: descriptor text, at most the loader's 1 MiB.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/installation.h"
#include "config/yaml_node.h"
#include "config/yaml_strict.h"

namespace {

// Visits every node reachable from root (aliases once per occurrence, within
// a bound, as decoders do) and checks the invariants of the tree.
void Walk(const krv::config::YamlNode& root) {
  std::vector<krv::config::YamlNode> pending{root};
  std::size_t visits = 0;
  while (!pending.empty() && ++visits < 100000) {
    const krv::config::YamlNode node = pending.back();
    pending.pop_back();
    (void)krv::config::ResolvedTag(node);
    if (node.Line() < 1) std::abort();
    if (node.IsMap()) {
      if (!node.Elements().empty()) std::abort();
      for (const krv::config::YamlEntry& entry : node.Entries()) {
        pending.push_back(entry.key);
        pending.push_back(entry.value);
      }
    } else if (node.IsSequence()) {
      if (!node.Entries().empty()) std::abort();
      for (const krv::config::YamlNode& element : node.Elements()) pending.push_back(element);
    } else if (node.size() != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (std::size_t{1} << 20)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)krv::config::DecodeDescriptorText(text);
  if (auto documents = krv::config::LoadDocuments(text)) {
    for (const krv::config::YamlNode& document : *documents) Walk(document);
  }
  return 0;
}
