#pragma once

// Test support: turns an InstallationFixture into a legacy installation, the
// input of `installation migrate`. Not for production code.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/testing/fixture.h"

namespace krv::migrate::testing {

// Where the Pi agent files of the fixture's project live.
struct LegacyPiFiles {
  std::string models;    // PROJECT/deploy/pi/models.json
  std::string settings;  // PROJECT/deploy/pi/settings.json
};

// Drops the descriptor's schemaVersion, modelCatalog and shell, sets its
// metadataGeneration section, rewrites the descriptor and environment file,
// and writes the two Pi agent files with the given contents.
inline base::Result<LegacyPiFiles> MakeLegacy(config::testing::InstallationFixture& fixture,
                                              const nlohmann::ordered_json& metadata_generation,
                                              const std::string& models_json,
                                              const std::string& settings_json) {
  nlohmann::ordered_json& d = fixture.descriptor;
  d.erase("schemaVersion");
  d.erase("modelCatalog");
  d.erase("shell");
  d["metadataGeneration"] = metadata_generation;
  if (auto written = fixture.Write(); !written) return std::unexpected(written.error());
  LegacyPiFiles files{fixture.project + "/deploy/pi/models.json", fixture.project + "/deploy/pi/settings.json"};
  for (const auto& [path, content] : {std::pair{files.models, models_json}, std::pair{files.settings, settings_json}}) {
    if (auto ok = config::testing::InstallationFixture::WriteFile(path, content); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return files;
}

}  // namespace krv::migrate::testing
