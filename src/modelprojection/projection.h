#pragma once

// Runtime model projections: the five generated files rendered from the
// descriptor's model catalog and shell settings, published together as one
// generation in the installation's generated directory.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "config/discovery.h"
#include "config/installation.h"

namespace krv::modelprojection {

// File names of a generation, relative to the generated directory.
inline constexpr const char* kCatalogFile = "catalog.json";
inline constexpr const char* kPiModelsFile = "pi/models.json";
inline constexpr const char* kPiSettingsFile = "pi/settings.json";
inline constexpr const char* kComposeFile = "compose.models.yaml";
inline constexpr const char* kFrontendConfigFile = "frontend/config.js";

// Relative file name to bytes; always exactly the five names above.
using Generation = std::map<std::string, std::string>;

// Renders the generation. Pure: the same installation gives the same bytes.
base::Result<Generation> Render(const config::Installation& installation);

// Renders and publishes the generation unless the published one already
// matches. A failed publication leaves (or restores) the previous generation.
base::Status Generate(const config::Installation& installation, base::RandomSource& random);

// The sorted names whose published copy is missing, different or has the
// wrong mode; empty when the generation is current.
base::Result<std::vector<std::string>> Check(const config::Installation& installation);

// The `installation generate` command. Resolves and loads the descriptor,
// publishes the projections and prints "Runtime projections generated in %s.\n".
// Failures are printed sanitized as "krv: %s\n" and give exit code 2.
int installationGenerationCommand(const std::string& installation_flag,
                                  const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err, const config::EnvironmentLookup& lookup,
                                  const std::string& working_directory);
int installationGenerationCommand(const std::string& installation_flag,
                                  const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err, const config::EnvironmentLookup& lookup,
                                  const std::string& working_directory,
                                  base::RandomSource& random);

namespace detail {

// Directory renames of the publication, replaceable in tests. Returns 0 or an
// errno value. The default refuses to replace an existing target.
using RenameFunc = std::function<int(int old_dir, const char* old_name, int new_dir,
                                     const char* new_name)>;

// Generate with a replaceable rename step.
base::Status generateWith(const config::Installation& installation, base::RandomSource& random,
                          const RenameFunc& rename);

}  // namespace detail

}  // namespace krv::modelprojection
