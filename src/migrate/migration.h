#pragma once

// `installation migrate`: reads a legacy installation's three model sources,
// reconciles them into one model catalog, validates it against the legacy
// environment file and writes a complete schema-2 candidate descriptor to a
// new file for the operator to review. The legacy files are never changed and
// no existing file is ever replaced.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "config/discovery.h"
#include "migrate/legacy.h"

namespace krv::migrate {

struct Request {
  std::string descriptor_path;  // absolute, named korvane-installation.yaml
  std::string output_path;      // absolute, ending in .yaml or .yml, not the descriptor
  std::string session_default;
  std::string embedding_id;
  std::int64_t embedding_dimensions = 0;
};

// What a migration takes from the host, replaceable in tests.
struct Environment {
  // Resolves variables the legacy environment file refers to but does not define.
  config::EnvironmentLookup lookup;
  base::RandomSource* random = nullptr;  // temporary names; the system's source when null
  // Test seam: runs when the candidate's temporary is complete, before it is published.
  std::function<void()> before_publish;
};

// Prefix of the candidate's temporary, beside the output.
inline constexpr std::string_view kCandidateTemporaryPrefix = ".installation-v2-";

// A positive integer, else "embedding dimensions must be a positive integer".
base::Result<std::int64_t> ParseDimensions(std::string_view text);

// The candidate descriptor as YAML text (four-space block style).
base::Result<std::string> EncodeCandidate(const LegacyDescriptor& legacy,
                                          const config::ModelCatalog& catalog);

// Runs the whole migration; on success the candidate exists at the output path.
base::Status Run(const Request& request, const Environment& environment);

}  // namespace krv::migrate
