#pragma once
// Strict semantic versions of the Pi runtime and the lookup of its newest
// stable release.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace krv::pi {

inline constexpr std::string_view kPiPackageName = "@earendil-works/pi-coding-agent";

struct SemanticVersion {
  std::string Text;
  std::string Major, Minor, Patch;  // decimal digit strings
  std::string PreRelease;           // empty for a stable version
  bool Stable() const { return PreRelease.empty(); }
};

// Semantic Versioning 2.0.0, with no leading zero in a numeric pre-release
// identifier. Error: "Pi version must be a strict semantic version".
base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text);
// Orders by major, minor, patch numerically (any length); pre-releases are not compared.
bool Less(const SemanticVersion& a, const SemanticVersion& b);

bool ValidPackageName(std::string_view name);

// The Pi package name declared by PROJECT/docker/pi-runtime/package.json.
base::Result<std::string> ReadRuntimePackageName(const std::string& project_directory);
base::Result<std::string> ParseRuntimePackageManifest(std::string_view text);

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  virtual base::Result<std::string> LatestStable(const base::Context& ctx,
                                                 const std::string& package_name) = 0;
};

// The greatest stable version of a registry package document.
base::Result<std::string> LatestStableFromDocument(std::string_view body);

// The requested version as written (strict, pre-release allowed), or when it is
// blank the newest stable release from client.
base::Result<std::string> ResolveRequestedVersion(const base::Context& ctx,
                                                  const std::string& requested,
                                                  const std::string& package_name,
                                                  RegistryClient* client);

}  // namespace krv::pi
