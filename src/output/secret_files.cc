// Reading the declared secret files into the redaction list.

#include <string>
#include <unordered_set>

#include "output/sanitize.h"
#include "safeio/files.h"

namespace krv::output {
namespace {

base::Result<std::string> readSecretFile(const std::string& path) {
  return safeio::ReadCanonicalRegular(path, kMaxSecretFileBytes);
}

}  // namespace

base::Result<std::vector<std::string>> SecretValuesFromFiles(const std::vector<std::string>& paths) {
  // Every failure is the same error: which file or check failed is not told.
  auto unreadable = [] { return base::Fail(ErrSecretFilesUnreadable()); };
  if (paths.size() > kMaxSecretFiles) return unreadable();

  std::vector<std::string> values;
  std::unordered_set<std::string> listed;
  std::int64_t total = 0;
  for (const std::string& path : paths) {
    auto content = readSecretFile(path);
    if (!content) return unreadable();
    total += static_cast<std::int64_t>(content->size());
    if (total > kMaxSecretTotalBytes) return unreadable();
    auto extracted = detail::extractSecretValues(*content);
    if (!extracted) return unreadable();
    for (std::string& value : *extracted) {
      if (value.empty() || listed.contains(value)) continue;
      if (values.size() >= kMaxSecretValues) return unreadable();
      listed.insert(value);
      values.push_back(std::move(value));
    }
  }
  return values;
}

}  // namespace krv::output
