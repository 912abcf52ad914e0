/*
 * Tests the lexical path helpers and the paths and Compose argument lists an Installation derives.
 * Pure tests build an Installation in memory with InMemory and never touch the disk, while
 * OnDiskPathsTest builds a fixture tree, loads its descriptor with Load and rewrites the
 * environment file through WriteEnv before calling SecretFiles or PreservationPaths. The expected
 * project name is a fixed digest-derived value, so changing the stored descriptor path or the
 * hashing in ProjectName changes many expected strings here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/installation.h"
#include "config/pathutil.h"
#include "config/testing/fixture.h"

namespace krv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fixture = krv::config::testing::InstallationFixture;

// CleanPath is purely lexical: an empty path becomes ., and .. above the root is dropped for
// absolute paths but kept for relative ones, so a/b/../../.. cancels a/b and leaves one ...
TEST(PathUtilTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../a/b/..", "../../a"},
      {"./a", "a"},
      {"a/b/../../..", ".."},
      {"abc/./../def", "def"},
      {"/a/b/c/../../d/./e//", "/a/d/e"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// JoinPath skips empty elements and cleans the result, so /a/b plus ../c gives /a/c and joining
// only empty strings gives an empty string rather than ..
TEST(PathUtilTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath({"/a", "b/", "/c"}), "/a/b/c");
  EXPECT_EQ(JoinPath({"", "a", ""}), "a");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/a/b", "../c"}), "/a/c");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("x"), "x");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a/b/"), "/a/b");
}

// The descriptor sits in deploy/local, so every generated path is derived from that directory;
// nothing here exists on disk.
Installation InMemory(const std::string& project = "/srv/korvane") {
  Installation installation;
  installation.Path = project + "/deploy/local/korvane-installation.yaml";
  installation.SchemaVersion = 2;
  installation.Profile = "local";
  installation.ProjectDirectory = project;
  installation.EnvFile = project + "/installation.env";
  return installation;
}

TEST(InstallationPathsTest, ProjectNameHashesTheStoredPath) {
  Installation installation = InMemory();
  // Pinned value: the first six bytes of the descriptor path's digest in hex.
  EXPECT_EQ(installation.ProjectName(), "korvane-ba4ef1de388d");

  // The same descriptor reached through a non-canonical string is another project.
  Installation other = installation;
  other.Path = "/srv/korvane/deploy/local/../local/korvane-installation.yaml";
  EXPECT_EQ(other.ProjectName(), "korvane-875d8341ba37");

  Installation server = installation;
  server.Path = "/srv/korvane/deploy/server/korvane-installation.yaml";
  // A different descriptor path yields a different project and therefore a different control
  // directory.
  EXPECT_NE(server.ProjectName(), installation.ProjectName());
  EXPECT_NE(server.ControlDirectory(), installation.ControlDirectory());
}

// Generated paths follow the descriptor's directory, control paths follow
// ProjectDirectory/.krv/<project name>, and the auth projection file sits under
// ProjectDirectory/deploy independently of both.
TEST(InstallationPathsTest, DerivedPaths) {
  Installation installation = InMemory();
  const std::string control = "/srv/korvane/.krv/korvane-ba4ef1de388d";
  const std::string generated = "/srv/korvane/deploy/local/generated";
  EXPECT_EQ(installation.GeneratedDirectory(), generated);
  EXPECT_EQ(installation.GeneratedModelCatalogPath(), generated + "/catalog.json");
  EXPECT_EQ(installation.GeneratedPiModelsPath(), generated + "/pi/models.json");
  EXPECT_EQ(installation.GeneratedPiSettingsPath(), generated + "/pi/settings.json");
  EXPECT_EQ(installation.GeneratedFrontendConfigPath(), generated + "/frontend/config.js");
  EXPECT_EQ(installation.ModelProjectionComposePath(), generated + "/compose.models.yaml");
  EXPECT_EQ(installation.ControlDirectory(), control);
  EXPECT_EQ(installation.CurrentImageOverridePath(), control + "/current-image.yaml");
  EXPECT_EQ(installation.UpdateStatePath(), control + "/update-state.json");
  EXPECT_EQ(installation.RestartStatePath(), control + "/restart-state.json");
  EXPECT_EQ(installation.runtimeAuthProjectionComposePath(),
            "/srv/korvane/deploy/compose.auth-runtime-projection.yaml");
}

TEST(InstallationPathsTest, LocalInstallationHasThreeComposeFilesAndThirteenPrefixArguments) {
  Installation installation = InMemory();
  const std::vector<std::string> args = installation.ComposeArgs({"ps", "--all"});
  EXPECT_THAT(args, ElementsAre("compose", "--project-name", "korvane-ba4ef1de388d", "--project-directory",
                                "/srv/korvane", "--env-file", "/srv/korvane/installation.env", "-f",
                                "/srv/korvane/compose.yaml", "-f", "/srv/korvane/deploy/compose.local.yaml", "-f",
                                "/srv/korvane/deploy/local/generated/compose.models.yaml", "ps", "--all"));
  // Thirteen is the seven fixed arguments plus a -f pair for each of the three Compose files.
  EXPECT_EQ(installation.ComposeArgs().size(), 13u);
}

TEST(InstallationPathsTest, ComposeFilesOrder) {
  Installation installation = InMemory();
  installation.Profile = "server";
  installation.Overrides = {"/srv/korvane/deploy/compose.git-ssh.yaml", "/etc/korvane/extra.yaml"};
  // With no runtime projection configured the accessor returns a default value; once a directory
  // is set, the auth projection file is appended after the model projection.
  EXPECT_EQ(installation.RuntimeAuthProjection(), RuntimeProjection{});
  installation.Authentication.RuntimeProjection = RuntimeProjection{"/srv/runtime", 10001, 10001};
  EXPECT_EQ(installation.RuntimeAuthProjection().Directory, "/srv/runtime");
  // User overrides keep their given order and land between the profile file and the generated
  // model projection.
  EXPECT_THAT(installation.ComposeFiles(),
              ElementsAre("/srv/korvane/compose.yaml", "/srv/korvane/deploy/compose.server.yaml",
                          "/srv/korvane/deploy/compose.git-ssh.yaml", "/etc/korvane/extra.yaml",
                          "/srv/korvane/deploy/local/generated/compose.models.yaml",
                          "/srv/korvane/deploy/compose.auth-runtime-projection.yaml"));
}

class OnDiskPathsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture tree and an Installation loaded from its descriptor, so on-disk
  // changes do not carry over between tests.
  void SetUp() override {
    auto created = Fixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    auto loaded = Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
  }

  // Replaces the whole environment file, so each call starts from only the given content.
  void WriteEnv(const std::string& content) {
    ASSERT_TRUE(Fixture::WriteFile(fixture_->env_file, content));
  }

  std::unique_ptr<Fixture> fixture_;
  Installation installation_;
};

TEST_F(OnDiskPathsTest, CurrentImageOverrideIsLastWhenItIsARegularFile) {
  const std::string current = installation_.CurrentImageOverridePath();
  // No current image file exists yet, so only three files appear.
  EXPECT_EQ(installation_.ComposeFiles().size(), 3u);

  // A symbolic link in its place is left out.
  ASSERT_TRUE(Fixture::MakeDirectories(installation_.ControlDirectory(), 0700));
  ASSERT_EQ(::symlink(fixture_->secrets_file.c_str(), current.c_str()), 0);
  EXPECT_EQ(installation_.ComposeFiles().size(), 3u);
  ASSERT_EQ(::unlink(current.c_str()), 0);

  ASSERT_TRUE(Fixture::WriteFile(current, "services: {}\n"));
  std::vector<std::string> files = installation_.ComposeFiles();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.back(), current);
  std::vector<std::string> args = installation_.ComposeArgs({"up"});
  ASSERT_GE(args.size(), 3u);
  // The override's -f pair sits right before the caller's extra argument.
  EXPECT_EQ(args[args.size() - 3], "-f");
  EXPECT_EQ(args[args.size() - 2], current);
  EXPECT_EQ(args.back(), "up");
}

TEST_F(OnDiskPathsTest, FinalOverride) {
  const std::string overlay = fixture_->root + "/overlay.yaml";
  ASSERT_TRUE(Fixture::WriteFile(overlay, "services: {}\n"));
  // A current image override exists too, so the final override must come after it.
  ASSERT_TRUE(Fixture::WriteFile(installation_.CurrentImageOverridePath(), "services: {}\n"));

  auto args = installation_.ComposeArgsWithFinalOverride(overlay, {"run", "--rm", "core"});
  ASSERT_TRUE(args) << args.error().Message();
  std::vector<std::string> want = installation_.ComposeArgs();
  want.insert(want.end(), {"-f", overlay, "run", "--rm", "core"});
  EXPECT_EQ(*args, want);

  // Trailing slash, .. segment, relative, doubled slash and empty inputs all fail the syntax check
  // before the file system is consulted.
  for (const std::string& bad : {overlay + "/", fixture_->root + "/x/../overlay.yaml", std::string("overlay.yaml"),
                                 fixture_->root + "//overlay.yaml", std::string()}) {
    auto refused = installation_.ComposeArgsWithFinalOverride(bad, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "final Compose override must be an absolute canonical path") << bad;
  }
  // A canonical path that is missing or names a directory passes the syntax check and fails the
  // file check instead.
  auto missing = installation_.ComposeArgsWithFinalOverride(fixture_->root + "/missing.yaml", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("final Compose override is unavailable: "));
  auto directory = installation_.ComposeArgsWithFinalOverride(fixture_->root, {});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "final Compose override must be a regular file");
}

TEST_F(OnDiskPathsTest, SecretFiles) {
  // pi_auth_file counts because matching is case-insensitive, OTHER_FILE repeats ca.pem and
  // collapses into it, and KRV_DATA_ROOT and KRV_FILE_MODE lack the suffix; the result comes back
  // sorted.
  WriteEnv(
      "KRV_SECRETS_FILE=/srv/s/secrets.env\n"
      "pi_auth_file=/srv/s/pi-auth.json\n"
      "KRV_CA_SOURCE=/srv/s/ca.pem\n"
      "OTHER_FILE=/srv/s/ca.pem\n"
      "KRV_DATA_ROOT=/not/a/secret\n"
      "KRV_FILE_MODE=0600\n");
  auto files = installation_.SecretFiles();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_THAT(*files, ElementsAre("/srv/s/ca.pem", "/srv/s/pi-auth.json", "/srv/s/secrets.env"));

  // Each broken line fails on its own and reports the same generic message.
  const char* broken[] = {
      "KRV_X_FILE=\n",                       // empty value
      "KRV_X_FILE=relative/file\n",          // not absolute
      "KRV_X_SOURCE=/srv/s/../s/file\n",     // not canonical
      "KRV_X_FILE=/srv/s/file/\n",           // trailing slash
      "KRV_X_FILE='unterminated\n",          // not parsable
  };
  for (const char* content : broken) {
    WriteEnv(content);
    auto refused = installation_.SecretFiles();
    ASSERT_FALSE(refused) << content;
    EXPECT_EQ(refused.error().Message(), "installation secret declarations could not be read") << content;
  }
}

TEST_F(OnDiskPathsTest, AtMostThirtyTwoSecretFiles) {
  std::string content;
  // Thirty-two distinct paths plus a duplicate of f0 stay at the limit; one more distinct path
  // exceeds it.
  for (int i = 0; i < 32; ++i) content += "KRV_S" + std::to_string(i) + "_FILE=/srv/s/f" + std::to_string(i) + "\n";
  content += "KRV_DUPLICATE_FILE=/srv/s/f0\n";
  WriteEnv(content);
  auto files = installation_.SecretFiles();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 32u);

  WriteEnv(content + "KRV_S32_FILE=/srv/s/f32\n");
  auto refused = installation_.SecretFiles();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "installation secret declarations could not be read");
}

TEST_F(OnDiskPathsTest, SecretFilesNeedACanonicalLinkFreeEnvironmentFile) {
  const std::string link = fixture_->root + "/env-link";
  // The environment file is reached through a symbolic link, which the canonical regular read
  // rejects; EnvironmentValue gives an empty string for the same setup.
  ASSERT_EQ(::symlink(fixture_->env_file.c_str(), link.c_str()), 0);
  installation_.EnvFile = link;
  auto refused = installation_.SecretFiles();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "installation secret declarations could not be read");
  EXPECT_EQ(installation_.EnvironmentValue("KRV_AUTH_CONFIG_ROOT"), "");
}

TEST_F(OnDiskPathsTest, PreservationPaths) {
  // A local installation fails before the environment file is read.
  installation_.EnvFile = "/nonexistent/installation.env";
  auto local = installation_.PreservationPaths();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "data-preserving removal requires a server installation");

  installation_.Profile = "server";
  // Now that the installation is a server one, the unreadable environment file surfaces the
  // environment reader's message.
  auto unreadable = installation_.PreservationPaths();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "installation environment could not be read");

  installation_.EnvFile = fixture_->env_file;
  const std::string data = fixture_->root + "/data";
  const std::string pi = fixture_->root + "/pi";
  const std::string backup = fixture_->root + "/backup";
  for (const std::string& dir : {data, pi, backup}) ASSERT_TRUE(Fixture::MakeDirectories(dir));
  // DATA and WORKSPACE_REGISTRY share a directory and KRV_B_FILE repeats it, so data appears once;
  // the secret path comes after the roots.
  const std::string roots = "KRV_DATA_ROOT=" + data + "\nKRV_PI_STATE_ROOT=" + pi +
                            "\nKRV_WORKSPACE_REGISTRY_ROOT=" + data + "\nKRV_BACKUP_ROOT=" + backup + "\n";
  WriteEnv(roots + "KRV_SECRETS_FILE=" + fixture_->secrets_file + "\nKRV_B_FILE=" + data + "\n");
  auto paths = installation_.PreservationPaths();
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_THAT(*paths, ElementsAre(data, pi, backup, fixture_->secrets_file));

  // Each root must be an existing canonical directory without links.
  const std::string link = fixture_->root + "/pi-link";
  ASSERT_EQ(::symlink(pi.c_str(), link.c_str()), 0);
  struct Case {
    std::string env;
    std::string key;
  };
  // The cases are an omitted KRV_PI_STATE_ROOT, a missing directory, a link to a real directory
  // and a regular file; each error names the first key that fails.
  const Case cases[] = {
      {"KRV_DATA_ROOT=" + data + "\n", "KRV_PI_STATE_ROOT"},
      {"KRV_DATA_ROOT=" + data + "/missing\n", "KRV_DATA_ROOT"},
      {"KRV_DATA_ROOT=" + data + "\nKRV_PI_STATE_ROOT=" + link + "\n", "KRV_PI_STATE_ROOT"},
      {"KRV_DATA_ROOT=" + fixture_->secrets_file + "\n", "KRV_DATA_ROOT"},
  };
  for (const Case& c : cases) {
    WriteEnv(c.env);
    auto refused = installation_.PreservationPaths();
    ASSERT_FALSE(refused) << c.env;
    EXPECT_EQ(refused.error().Message(), c.key + " must identify an existing canonical directory") << c.env;
  }

  // Valid roots with an invalid secret path return the SecretFiles error unchanged.
  WriteEnv(roots + "KRV_BAD_FILE=relative\n");
  auto secrets = installation_.PreservationPaths();
  ASSERT_FALSE(secrets);
  EXPECT_EQ(secrets.error().Message(), "installation secret declarations could not be read");
}

}  // namespace
}  // namespace krv::config
