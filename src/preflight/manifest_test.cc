/*
 * Tests the release manifest loader against a release rebuilt before each test in a temporary
 * installation fixture. The release has a release.json that pins every image component by digest
 * for linux/amd64, plus two packaged compose files and their SHA-256 digests. Each test mutates a
 * copy of that manifest, writes it out through Load, and checks whether LoadManifest accepts or
 * refuses it. DecodeManifest is also run directly on raw text, and SafeRelative is checked against
 * a table of paths.
 */
#include "preflight/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/testing/fixture.h"

namespace krv::preflight {
namespace {

using Fixture = config::testing::InstallationFixture;
using Json = nlohmann::ordered_json;

// A published release in a temporary directory: release.json beside its files.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = Fixture::Create();
    // A fatal failure here ends SetUp early, and the test body is then not run, so later steps can
    // rely on fixture_ being set.
    ASSERT_TRUE(fixture);
    fixture_ = std::move(*fixture);
    dir_ = fixture_->root + "/release";
    path_ = dir_ + "/release.json";
    // These bytes must match the text hashed below, or every load would fail on a digest mismatch
    // instead of on the rule a case breaks.
    ASSERT_TRUE(Fixture::WriteFile(dir_ + "/compose.yaml", "services: {}\n"));
    ASSERT_TRUE(Fixture::WriteFile(dir_ + "/deploy/compose.git-ssh.yaml", "services: {}\n"));
    // A 40-character revision and requirements of 2 CPUs, 4 GiB of memory (4 × 2^30 bytes) and 10
    // GiB of disk (10 × 2^30 bytes). images and files start empty and are filled below.
    manifest_ = Json::parse(R"({
      "schema_version": 1, "version": "1.4.0-rc.1", "revision": ")" + std::string(40, 'c') + R"(",
      "validator_protocol": 1,
      "requirements": {"cpus": 2, "memory_bytes": 4294967296, "disk_bytes": 10737418240},
      "components": ["pi", "catalog-migrations", "workspace-maintenance"],
      "images": {}, "files": {}, "compose": ["compose.yaml"]})");
    // Each listed component gets exactly one linux/amd64 reference on docker.io, pinned by a
    // 64-hex-digit digest rather than a tag.
    for (std::string_view c : kImageComponents) {
      manifest_["images"][std::string(c)]["linux/amd64"] =
          "docker.io/korvane/" + std::string(c) + "@sha256:" + std::string(64, 'e');
    }
    // Digests are computed from the same content written in the lines above, so the packaged-file
    // check passes for the unmodified manifest.
    manifest_["files"]["compose.yaml"] = Sha256Hex("services: {}\n");
    manifest_["files"]["deploy/compose.git-ssh.yaml"] = Sha256Hex("services: {}\n");
  }

  // Deletes the previous release.json, writes the given manifest in its place, then loads it
  // through the path-based entry point, which also checks the packaged files on disk.
  base::Result<Manifest> Load(const Json& manifest) {
    ::unlink(path_.c_str());
    EXPECT_TRUE(Fixture::WriteFile(path_, manifest.dump()));
    return LoadManifest(path_);
  }

  std::unique_ptr<Fixture> fixture_;
  std::string dir_;
  std::string path_;
  Json manifest_;
};

TEST_F(ReleaseTest, LoadsAVerifiedRelease) {
  base::Result<Manifest> loaded = Load(manifest_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->requirements.disk_bytes, 10737418240ULL);
  // Both packaged entries, compose.yaml and deploy/compose.git-ssh.yaml, are kept.
  EXPECT_EQ(loaded->files.size(), 2u);
  // Written back in its published key order, the manifest reads the same.
  EXPECT_EQ(nlohmann::json::parse(ToJSON(*loaded).dump()), nlohmann::json::parse(manifest_.dump()));
}

TEST_F(ReleaseTest, RefusesEveryBrokenRule) {
  const std::string digest = "@sha256:" + std::string(64, 'e');
  // Each row pairs a name, printed on failure, with a mutation that breaks a single rule of an
  // otherwise valid manifest.
  const std::pair<const char*, std::function<void(Json&)>> cases[] = {
      {"sixth image component", [&](Json& m) { m["images"]["extra"]["linux/amd64"] = "docker.io/k/x" + digest; }},
      {"platform linux/386", [&](Json& m) { m["images"]["core"]["linux/386"] = "docker.io/k/core" + digest; }},
      {"reference by tag", [](Json& m) { m["images"]["core"]["linux/amd64"] = "docker.io/k/core:1.4.0"; }},
      {"other registry", [&](Json& m) { m["images"]["core"]["linux/amd64"] = "ghcr.io/k/core" + digest; }},
      {"component without platforms", [](Json& m) { m["images"]["qdrant"] = Json::object(); }},
      {"257 files", [](Json& m) {
         // Adds 256 entries to the two already listed, pushing the file count past what the loader
         // accepts.
         for (int i = 0; i < 256; ++i) m["files"]["f" + std::to_string(i)] = std::string(64, 'a');
       }},
      {"no files", [](Json& m) { m["files"] = Json::object(); m["compose"] = Json::array(); }},
      {"unsafe file path", [](Json& m) { m["files"]["../etc/passwd"] = std::string(64, 'a'); }},
      {"upper-case digest", [](Json& m) { m["files"]["compose.yaml"] = std::string(64, 'A'); }},
      {"compose entry not packaged", [](Json& m) { m["compose"].push_back("other.yaml"); }},
      {"nine compose entries", [](Json& m) {
         // One original entry plus eight duplicates makes nine compose entries.
         for (int i = 0; i < 8; ++i) m["compose"].push_back("compose.yaml");
       }},
      {"bad version", [](Json& m) { m["version"] = "v1.4"; }},
      {"short revision", [](Json& m) { m["revision"] = "abc"; }},
      {"schema 2", [](Json& m) { m["schema_version"] = 2; }},
      {"protocol 2", [](Json& m) { m["validator_protocol"] = 2; }},
      {"one CPU", [](Json& m) { m["requirements"]["cpus"] = 1; }},
      {"small disk", [](Json& m) { m["requirements"]["disk_bytes"] = 1; }},
      {"negative memory", [](Json& m) { m["requirements"]["memory_bytes"] = -1; }},
      {"missing component", [](Json& m) { m["components"] = Json::array({"pi"}); }},
      {"unknown key", [](Json& m) { m["notes"] = "x"; }},
      {"unknown requirement", [](Json& m) { m["requirements"]["gpus"] = 1; }},
      {"string schema", [](Json& m) { m["schema_version"] = "1"; }},
  };
  for (const auto& [name, mutate] : cases) {
    // A fresh copy per case keeps one mutation from leaking into the next.
    Json m = manifest_;
    mutate(m);
    base::Result<Manifest> loaded = Load(m);
    ASSERT_FALSE(loaded) << name;
    // Refusal alone is not enough: the error must be of the ErrManifestInvalid kind.
    EXPECT_TRUE(loaded.error().Is(ErrManifestInvalid())) << name;
  }
}

// Accepts the unchanged release first, then breaks one packaged file at a time so that each
// refusal has a single cause.
TEST_F(ReleaseTest, RefusesChangedOrUnreadablePackagedFilesAndTrailingContent) {
  ASSERT_TRUE(Load(manifest_));
  // Same path, different bytes: the recorded digest no longer matches.
  ASSERT_TRUE(Fixture::WriteFile(dir_ + "/compose.yaml", "services: {x: {}}\n"));
  EXPECT_FALSE(Load(manifest_));
  // The original content is restored so that the next refusal comes only from the symlink.
  ASSERT_TRUE(Fixture::WriteFile(dir_ + "/compose.yaml", "services: {}\n"));
  ASSERT_EQ(::unlink((dir_ + "/deploy/compose.git-ssh.yaml").c_str()), 0);
  // The link's target has the same bytes and digest as the original file, so the refusal shows
  // that a symlinked packaged file is refused by itself.
  ASSERT_EQ(::symlink((dir_ + "/compose.yaml").c_str(), (dir_ + "/deploy/compose.git-ssh.yaml").c_str()), 0);
  EXPECT_FALSE(Load(manifest_));

  // DecodeManifest checks only the text. A second JSON value after the complete object is refused.
  EXPECT_FALSE(DecodeManifest(manifest_.dump() + " {}"));
  // A top-level array is refused.
  EXPECT_FALSE(DecodeManifest("[]"));
}

TEST(SafeRelative, Table) {
  // "..x" is accepted because only whole "." or ".." segments are refused. Empty segments, a
  // trailing slash, backslashes and colons are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"compose.yaml", true}, {"deploy/compose.git-ssh.yaml", true}, {"", false},
      {".", false},           {"..", false},                         {"../x", false},
      {"/etc/passwd", false}, {"a//b", false},                       {"a/./b", false},
      {"a/../b", false},      {"a\\b", false},                       {"c:x", false},
      {"a/", false},          {"..x", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(SafeRelative(path), safe) << path;
}

}  // namespace
}  // namespace krv::preflight
