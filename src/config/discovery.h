#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace krv::config {

// Looks up one variable of the process environment; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// Decides which installation descriptor a command works on, in this order:
// the --installation value (installation_path, empty when absent), then
// KORVANE_INSTALLATION through lookup (not consulted when lookup is empty),
// then discovery of exactly one valid descriptor from working_directory up to
// the project root. The result is absolute and cleaned and named a descriptor
// that Load accepted; callers load it again themselves.
base::Result<std::string> Resolve(const std::string& installation_path, const EnvironmentLookup& lookup,
                                  const std::string& working_directory);

// A lookup backed by the process environment.
EnvironmentLookup ProcessEnvironmentLookup();

}  // namespace krv::config
