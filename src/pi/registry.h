#pragma once
// The npm registry client that finds the newest stable Pi release: HTTPS to the
// configured host only, no redirects, a 10-second budget and a 5 MiB answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pi/version.h"

namespace krv::pi {

struct RegistrySettings {
  // The registry base URL; its scheme must be https and its host RegistryHost.
  std::string BaseURL = "https://registry.npmjs.org";
  std::string RegistryHost = "registry.npmjs.org";
  // A PEM file of trust roots used instead of the system's; empty for the system's.
  std::string TrustRootsFile;
  std::chrono::milliseconds Timeout{10000};
  std::size_t MaxBodyBytes = 5 * 1024 * 1024;
};

std::unique_ptr<RegistryClient> NewNPMRegistryClient(RegistrySettings settings = {});

}  // namespace krv::pi
