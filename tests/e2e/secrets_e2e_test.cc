// End-to-end tests of how the declared secret files and the environment file
// are read, and of the redaction built from them: the real krv against the
// fake docker.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/testing/fixture.h"
#include "dotenv/test_support.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;


class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    scratch_ = fixture_->root;
    env_ = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
            {"FAKE_DOCKER_LOG", scratch_ + "/docker.log"},
            {"FAKE_DOCKER_STATE", scratch_},
            {"HOME", scratch_}};
  }

  // Declares one more secret file with this content.
  void DeclareSecret(const std::string& content) {
    const std::string path = fixture_->root + "/extra-secret";
    fixture_->env["EXTRA_TOKEN_FILE"] = path;
    ASSERT_TRUE(fixture_->Write());
    ASSERT_TRUE(InstallationFixture::WriteFile(path, content, 0600));
  }

  // `krv logs` with the child printing text.
  ProcessResult LogsPrinting(const std::string& text) {
    std::ofstream(scratch_ + "/script.json")
        << json{{"rules", {{{"compose", {"logs"}}, {"steps", {{{"stdout", text}}}}}}}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
    return RunProcess(kKrv, {"logs"}, env_, fixture_->project);
  }

  bool DockerWasCalled() const { return fs::exists(scratch_ + "/docker.log"); }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string scratch_;
  std::map<std::string, std::string> env_;
};

// Files Compose accepts are accepted: a byte-order mark, keys with non-ASCII
// letters, and a "$" naming a variable set nowhere. Both readings of such a
// value are redacted.
TEST_F(SecretsTest, ComposeStyleFilesAreReadAndBothReadingsRedacted) {
  DeclareSecret("\xEF\xBB\xBF" "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91-T\xC3\x9CK\xC3\x96RF\xC3\x9AR\xC3\x93G\xC3\x89P=S3cretPrefix$word9\n");
  std::ifstream in(fixture_->env_file, std::ios::binary);
  std::ostringstream env_text;
  env_text << in.rdbuf();
  ASSERT_TRUE(InstallationFixture::WriteFile(
      fixture_->env_file, "\xEF\xBB\xBF" + env_text.str() + "\xC3\x89LET=$NOWHERE\n", 0600));

  ProcessResult r = LogsPrinting("as written S3cretPrefix$word9, as read S3cretPrefix.\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "as written [REDACTED], as read [REDACTED].\n");
}

// 654 bytes whose values double line by line: a clean refusal before any
// command runs, not exhausted memory.
TEST_F(SecretsTest, DoublingInterpolationIsRefusedAtOnce) {
  DeclareSecret(dotenv::testing::DoublingFile(40));
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = LogsPrinting("never\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "krv: declared secret file could not be read\n");
  EXPECT_FALSE(DockerWasCalled());
}

// Secrets that are pieces of the marker never match the markers redaction
// inserted itself.
TEST_F(SecretsTest, MarkerPiecesAsSecretsStayBounded) {
  json pieces = json::array();
  const std::string marker = "[REDACTED]";
  for (std::size_t length = 1; length <= 2; ++length) {
    for (std::size_t i = 0; i + length <= marker.size(); ++i) pieces.push_back(marker.substr(i, length));
  }
  DeclareSecret(pieces.dump() + "\n");
  ProcessResult r = LogsPrinting("password=x\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "password=[REDACTED]\n");
}

}  // namespace
}  // namespace krv::e2e
