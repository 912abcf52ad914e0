#pragma once

// Test support for the preflight and plan tests: a deterministic random
// source and a published release on disk. Not for production code.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "config/testing/fixture.h"
#include "preflight/manifest.h"

namespace krv::preflight::testing {

// Bytes 1, 2, 3, ... (wrapping), so that every key drawn differs.
class CountingRandom : public base::RandomSource {
 public:
  base::Result<std::string> Bytes(std::size_t count) override {
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(++next_);
    return out;
  }

 private:
  unsigned char next_ = 0;
};

// The digest every released image reference of WriteRelease pins.
inline const std::string kImageDigest(64, 'e');

// Publishes a release in dir: compose.yaml and release.json listing it, with
// every image for linux/amd64 under docker.io/k/. Returns the manifest path.
inline base::Result<std::string> WriteRelease(const std::string& dir,
                                              std::uint64_t disk_bytes = 10737418240ULL) {
  using Fixture = config::testing::InstallationFixture;
  const std::string compose = "services: {}\n";
  if (auto ok = Fixture::WriteFile(dir + "/compose.yaml", compose); !ok) return base::Fail(ok.error());
  nlohmann::ordered_json m = {
      {"schema_version", 1}, {"version", "1.0.0"}, {"revision", std::string(40, 'c')},
      {"validator_protocol", 1},
      {"requirements", {{"cpus", 2}, {"memory_bytes", 4294967296ULL}, {"disk_bytes", disk_bytes}}},
      {"components", {"pi", "catalog-migrations", "workspace-maintenance"}},
      {"files", {{"compose.yaml", Sha256Hex(compose)}}},
      {"compose", {"compose.yaml"}}};
  for (std::string_view c : kImageComponents) {
    m["images"][std::string(c)]["linux/amd64"] =
        "docker.io/k/" + std::string(c) + "@sha256:" + kImageDigest;
  }
  const std::string path = dir + "/release.json";
  if (auto ok = Fixture::WriteFile(path, m.dump()); !ok) return base::Fail(ok.error());
  return path;
}

}  // namespace krv::preflight::testing
