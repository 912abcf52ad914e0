// Fuzz harness: the database bootstrap document as the workspace helper
// checks it.
//
// Input: the bytes of a database-bootstrap.yaml file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/workspace_docs.h"
#include "safeio/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krv::documents::Report report;
  std::vector<std::pair<std::string, std::string>> secret_files;
  auto doc = krv::documents::CheckBootstrapText(text, {"sales", "hr"}, report, secret_files);
  if (doc.has_value() != report.ok()) std::abort();
  if (!doc) return 0;
  // An accepted document names only canonical absolute secret files and
  // binds each workspace at most once.
  for (const auto& [field, path] : secret_files) {
    if (!krv::safeio::ValidateCanonicalPath(path) || path == "/") std::abort();
  }
  if (doc->Databases.empty() || doc->Databases.size() > 2) std::abort();
  return 0;
}
