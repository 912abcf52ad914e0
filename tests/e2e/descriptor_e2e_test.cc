// End-to-end tests: descriptors that once hung the YAML reader. The real krv
// binary runs under timeout(1), so a hang fails the test instead of stalling it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using ::testing::StartsWith;


TEST(DescriptorE2eTest, StrayCommaIsRefusedPromptly) {
  auto fixture = InstallationFixture::Create();
  ASSERT_TRUE(fixture) << fixture.error().Message();
  const std::string& root = (*fixture)->root;
  const std::map<std::string, std::string> env = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
                                                  {"FAKE_DOCKER_LOG", root + "/docker.log"},
                                                  {"FAKE_DOCKER_STATE", root},
                                                  {"HOME", root}};
  for (const std::string text : {",", "\"x\",", "[a],", "{schemaVersion: 2},"}) {
    ASSERT_TRUE(InstallationFixture::WriteFile((*fixture)->descriptor_path, text, 0600));
    // Named explicitly, and found by discovery from the project tree.
    for (const bool named : {true, false}) {
      std::vector<std::string> args = {"--kill-after=5", "20", kKrv};
      if (named) args.insert(args.end(), {"--installation", (*fixture)->descriptor_path});
      args.push_back("status");
      ProcessResult r = RunProcess("/usr/bin/timeout", args, env, (*fixture)->project);
      EXPECT_EQ(r.exit_code, 2) << text
                                << (named ? " named" : " discovered");  // 124 after a timeout
      // Discovery passes over a descriptor that does not load; a named one reports why.
      EXPECT_THAT(
          r.err,
          StartsWith(
              named ? "krv: --installation is unavailable: read installation file: yaml: line 1: "
                    : "krv: installation descriptor not found from "))
          << text;
    }
  }
  EXPECT_FALSE(fs::exists(root + "/docker.log"));  // docker never ran
}

}  // namespace
}  // namespace krv::e2e
