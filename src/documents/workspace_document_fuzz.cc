// Fuzz harness: the workspace document format (workspace.yaml).
//
// Input: the bytes of a workspace.yaml file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/workspace_docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krv::documents::Report report;
  auto ws = krv::documents::CheckWorkspaceText(text, "workspace.yaml", report);
  if (ws.has_value() != report.ok()) std::abort();
  if (ws && (!krv::documents::ValidWorkspaceID(ws->ID) || ws->SchemaVersion != 1 ||
             (ws->Language != "en" && ws->Language != "it"))) {
    std::abort();
  }
  return 0;
}
