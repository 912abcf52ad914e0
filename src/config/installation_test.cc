#include "config/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing/fixture.h"
#include "dotenv/test_support.h"

namespace krv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fixture = krv::config::testing::InstallationFixture;

constexpr const char* kMigrationSchema = "migration_required: installation schemaVersion must be 2";
constexpr const char* kMigrationLegacy =
    "migration_required: remove legacy deploy/pi model sources after reviewing the schema version 2 candidate";

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Fixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    f_ = std::move(*created);
  }

  // Writes the fixture and loads it (Load or LoadPrepared).
  base::Result<Installation> WriteAndLoad(bool prepared = false) {
    if (auto ok = f_->Write(); !ok) return std::unexpected(ok.error());
    return prepared ? LoadPrepared(f_->descriptor_path) : Load(f_->descriptor_path);
  }

  std::string Project(const std::string& rest) const { return f_->project + "/" + rest; }

  std::unique_ptr<Fixture> f_;
};

// A refused load whose message is want exactly, or starts with it when prefix is set.
void ExpectRefused(const base::Result<Installation>& loaded, const std::string& want, bool prefix,
                   const std::string& name) {
  ASSERT_FALSE(loaded) << name;
  if (prefix) {
    EXPECT_THAT(loaded.error().Message(), StartsWith(want)) << name;
  } else {
    EXPECT_EQ(loaded.error().Message(), want) << name;
  }
}

TEST_F(InstallationTest, LoadsTheRecord) {
  // Reached through a non-clean path: the record keeps the cleaned one.
  const std::string messy = f_->project + "/deploy/./local//korvane-installation.yaml";
  f_->descriptor["envFile"] = f_->root + "/./installation.env";
  ASSERT_TRUE(f_->Write());
  auto installation = Load(messy);
  ASSERT_TRUE(installation) << installation.error().Message();
  EXPECT_EQ(installation->Path, f_->descriptor_path);
  EXPECT_EQ(installation->SchemaVersion, 2);
  EXPECT_EQ(installation->Profile, "local");
  EXPECT_EQ(installation->ProjectDirectory, f_->project);
  EXPECT_EQ(installation->EnvFile, f_->env_file);
  EXPECT_EQ(installation->AuthenticationDirectory(), f_->auth_dir);
  EXPECT_FALSE(installation->HasRuntimeAuthProjection());
  EXPECT_TRUE(installation->Overrides.empty());
  EXPECT_EQ(installation->WorkspaceRepository, WorkspaceRepository{});
  EXPECT_EQ(installation->ModelCatalog.Defaults.Interaction, "openai/gpt-4.1-mini");
  EXPECT_EQ(installation->Shell.Mode, "full");
  EXPECT_EQ(installation->EnvironmentValue("KRV_SECRETS_FILE"), f_->secrets_file);
  EXPECT_EQ(installation->EnvironmentValue("KRV_MISSING"), "");
}

TEST_F(InstallationTest, NormalizesCatalogAndShell) {
  f_->descriptor["modelCatalog"]["defaults"].erase("interaction");
  f_->descriptor["modelCatalog"]["defaults"]["session"] = "openai/gpt-4.1-mini";
  f_->descriptor.erase("shell");
  auto installation = WriteAndLoad();
  ASSERT_TRUE(installation) << installation.error().Message();
  EXPECT_EQ(installation->ModelCatalog.Defaults.Interaction, "openai/gpt-4.1-mini");
  EXPECT_EQ(installation->ModelCatalog.Defaults.Session, "");
  EXPECT_EQ(installation->Shell.Mode, "embedded");
  EXPECT_EQ(installation->Shell.DefaultLocale, "en");
  EXPECT_EQ(installation->Shell.Adapter, "dezov-edozor");
}

TEST_F(InstallationTest, PathRules) {
  EXPECT_EQ(Load("").error().Message(), "installation path must be absolute");
  EXPECT_EQ(Load("project/korvane-installation.yaml").error().Message(), "installation path must be absolute");
  EXPECT_EQ(Load(f_->env_file).error().Message(), "installation file must be named korvane-installation.yaml");
  EXPECT_THAT(Load(f_->root + "/korvane-installation.yaml").error().Message(),
              StartsWith("installation file is unavailable: "));
  ASSERT_TRUE(Fixture::MakeDirectories(f_->root + "/d/korvane-installation.yaml"));
  EXPECT_EQ(Load(f_->root + "/d/korvane-installation.yaml").error().Message(),
            "installation file must be a regular file");
}

TEST_F(InstallationTest, DocumentDecoding) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // exact message, or a prefix when prefix is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"empty file", "", "read installation file: EOF"},
      {"comments only", "# nothing here\n", "read installation file: EOF"},
      {"two documents", "schemaVersion: 2\n---\nschemaVersion: 2\n", "installation file must contain one YAML document"},
      {"metadataGeneration", "schemaVersion: 2\nmetadataGeneration: {}\n",
       "migration_required: metadataGeneration was replaced by modelCatalog in installation schema version 2"},
      {"unknown key", "schemaVersion: 2\nbogus: 1\n", "read installation file: yaml: ", true},
      {"type error", "schemaVersion: two\n", "read installation file: yaml: ", true},
      {"syntax error", "schemaVersion: [2\n", "read installation file: yaml: ", true},
      {"syntax error in a later document", "schemaVersion: 2\n---\n[2\n", "read installation file: yaml: ",
       true},
      // The first document is decoded before a later one is looked at.
      {"metadataGeneration before a broken document", "metadataGeneration: {}\n---\n[2\n",
       "migration_required: metadataGeneration was replaced by modelCatalog in installation schema version 2"},
      {"unknown key before a broken document", "bogus: 1\n---\n[2\n",
       "read installation file: yaml: line 1: field bogus not found", true},
      {"nested unknown key", "authentication: {configDirectory: /a, extra: 1}\n", "read installation file: yaml: ",
       true},
      // A stray comma at document level once made the parser loop for ever.
      {"stray comma", ",", "read installation file: yaml: line 1: ", true},
      {"stray comma after a string", "\"x\",", "read installation file: yaml: line 1: ", true},
      {"stray comma after a sequence", "[a],", "read installation file: yaml: line 1: ", true},
      {"stray comma after a mapping", "{schemaVersion: 2},", "read installation file: yaml: line 1: ", true},
      {"schema 1 with other faults", "schemaVersion: 1\nprofile: nonsense\n", kMigrationSchema},
      {"schema missing", "profile: local\n", kMigrationSchema},
      {"schema beyond 32 bits", "schemaVersion: 4294967298\n", kMigrationSchema},
      {"profile", "schemaVersion: 2\nprofile: staging\n", "profile must be local or server"},
      {"shell", "schemaVersion: 2\nshell: {mode: tiny}\n", "shell.mode must be full or embedded"},
      {"legacy defaults", "modelCatalog: {defaults: {interaction: a/b, session: a/b}}\n",
       "migration_required: use only modelCatalog.defaults.interaction, not legacy defaults"},
      {"oversized", "schemaVersion: 2\n#" + std::string(1 << 20, 'x') + "\n",
       "read installation file: installation file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Fixture::WriteFile(f_->descriptor_path, c.content));
    auto loaded = Load(f_->descriptor_path);
    ExpectRefused(loaded, c.want, c.prefix, c.name);
  }
}

TEST_F(InstallationTest, UnknownKeyMessageNamesTheField) {
  ASSERT_TRUE(f_->Write());
  f_->descriptor["bogus"] = 1;
  auto loaded = WriteAndLoad();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Message(), HasSubstr("field bogus not found"));
}

TEST_F(InstallationTest, SchemaVersionOneWinsOverEverythingAfterIt) {
  f_->descriptor["schemaVersion"] = 1;
  f_->descriptor["projectDirectory"] = "relative";
  f_->env.clear();
  auto loaded = WriteAndLoad();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), kMigrationSchema);
}

TEST_F(InstallationTest, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string want;
    bool prefix = false;
  };
  const Case cases[] = {
      {"project relative", [](Fixture& f) { f.descriptor["projectDirectory"] = "project"; },
       "projectDirectory must be an absolute path"},
      {"project missing", [](Fixture& f) { f.descriptor["projectDirectory"] = f.root + "/missing"; },
       "projectDirectory is unavailable: ", true},
      {"project is a file", [](Fixture& f) { f.descriptor["projectDirectory"] = f.env_file; },
       "projectDirectory must be a directory"},
      {"env file missing", [](Fixture& f) { f.descriptor["envFile"] = f.root + "/missing.env"; },
       "envFile is unavailable: ", true},
      {"env file relative", [](Fixture& f) { f.descriptor["envFile"] = "installation.env"; },
       "envFile must be an absolute path"},
      {"env file is a directory", [](Fixture& f) { f.descriptor["envFile"] = f.auth_dir; },
       "envFile must be a regular file"},
      {"config directory not canonical",
       [](Fixture& f) { f.descriptor["authentication"]["configDirectory"] = f.auth_dir + "/"; },
       "authentication.configDirectory must be an absolute canonical path"},
      {"config directory empty", [](Fixture& f) { f.descriptor["authentication"].erase("configDirectory"); },
       "authentication.configDirectory must be an absolute canonical path"},
      {"env unparsable", [](Fixture& f) { f.env["BAD KEY"] = "x"; },
       "installation secret declarations could not be read"},
      {"catalog validation", [](Fixture& f) { f.env.erase("KRV_SECRETS_FILE"); },
       "modelCatalog secret_env providers require KRV_SECRETS_FILE"},
      {"config root missing", [](Fixture& f) { f.env.erase("KRV_AUTH_CONFIG_ROOT"); },
       "authentication.configDirectory must match KRV_AUTH_CONFIG_ROOT"},
      {"config root differs", [](Fixture& f) { f.env["KRV_AUTH_CONFIG_ROOT"] = f.auth_dir + "/"; },
       "authentication.configDirectory must match KRV_AUTH_CONFIG_ROOT"},
      {"override missing", [](Fixture& f) { f.descriptor["overrides"].push_back(f.root + "/extra.yaml"); },
       "override is unavailable: ", true},
      {"override relative", [](Fixture& f) { f.descriptor["overrides"].push_back("extra.yaml"); },
       "override must be an absolute path"},
      {"runtime root without projection", [](Fixture& f) { f.env["KRV_AUTH_RUNTIME_ROOT"] = "/srv/runtime"; },
       "KRV_AUTH_RUNTIME_ROOT requires authentication.runtimeProjection"},
      {"profile compose file missing", [](Fixture& f) { ::unlink((f.project + "/deploy/compose.local.yaml").c_str()); },
       "Compose file is unavailable: ", true},
      {"base compose file is a directory",
       [](Fixture& f) {
         ::unlink((f.project + "/compose.yaml").c_str());
         ASSERT_TRUE(Fixture::MakeDirectories(f.project + "/compose.yaml"));
       },
       "Compose file must be a regular file"},
      {"workspace without transport", [](Fixture& f) { f.descriptor["workspaceRepository"]["branch"] = "main"; },
       "workspaceRepository requires one Git transport override"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(*f_);
    auto loaded = WriteAndLoad();
    ExpectRefused(loaded, c.want, c.prefix, c.name);
  }
}

TEST_F(InstallationTest, EmptyRuntimeRootIsAcceptedWithoutProjection) {
  f_->env["KRV_AUTH_RUNTIME_ROOT"] = "";
  auto loaded = WriteAndLoad();
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

TEST_F(InstallationTest, LegacyPiModelSourcesBlockLoading) {
  const std::string pi = Project("deploy/pi");
  ASSERT_TRUE(Fixture::MakeDirectories(pi));
  ASSERT_TRUE(f_->Write());
  const std::function<void()> legacy[] = {
      [&] { ASSERT_TRUE(Fixture::WriteFile(pi + "/models.json", "")); },
      [&] { ASSERT_TRUE(Fixture::WriteFile(pi + "/settings.json", "{}")); },
      [&] { ASSERT_EQ(::symlink("/nonexistent/models.json", (pi + "/models.json").c_str()), 0); },
      [&] { ASSERT_TRUE(Fixture::MakeDirectories(pi + "/models.json")); },
  };
  for (const auto& make : legacy) {
    make();
    auto loaded = Load(f_->descriptor_path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), kMigrationLegacy);
    ::unlink((pi + "/models.json").c_str());
    ::rmdir((pi + "/models.json").c_str());
    ::unlink((pi + "/settings.json").c_str());
    ASSERT_TRUE(Load(f_->descriptor_path));
  }
}

TEST_F(InstallationTest, CurrentImageOverrideMustBeARegularFile) {
  auto loaded = WriteAndLoad();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::string current = loaded->CurrentImageOverridePath();
  ASSERT_TRUE(Fixture::MakeDirectories(loaded->ControlDirectory(), 0700));

  ASSERT_TRUE(Fixture::WriteFile(f_->root + "/image.yaml", "services: {}\n"));
  ASSERT_EQ(::symlink((f_->root + "/image.yaml").c_str(), current.c_str()), 0);
  auto link = Load(f_->descriptor_path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "installation current-image override must be a regular file");
  ASSERT_EQ(::unlink(current.c_str()), 0);

  ASSERT_TRUE(Fixture::MakeDirectories(current));
  EXPECT_EQ(Load(f_->descriptor_path).error().Message(),
            "installation current-image override must be a regular file");
  ASSERT_EQ(::rmdir(current.c_str()), 0);

  ASSERT_TRUE(Fixture::WriteFile(current, "services: {}\n"));
  EXPECT_TRUE(Load(f_->descriptor_path));
}

TEST_F(InstallationTest, RuntimeProjection) {
  ASSERT_TRUE(f_->EnableRuntimeProjection());
  auto loaded = WriteAndLoad();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->HasRuntimeAuthProjection());
  EXPECT_EQ(loaded->RuntimeAuthProjection(), (RuntimeProjection{f_->runtime_dir, 10001, 10001}));
  EXPECT_EQ(loaded->ComposeFiles().back(), Project("deploy/compose.auth-runtime-projection.yaml"));

  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string want;
    bool prefix = false;
  };
  const Case cases[] = {
      {"local profile", [](Fixture& f) { f.descriptor["profile"] = "local"; },
       "authentication.runtimeProjection requires the server profile"},
      {"same as config directory",
       [](Fixture& f) {
         f.descriptor["authentication"]["runtimeProjection"]["directory"] = f.auth_dir;
         f.env["KRV_AUTH_RUNTIME_ROOT"] = f.auth_dir;
       },
       "authentication.runtimeProjection.directory must be a distinct absolute canonical path"},
      {"not canonical",
       [](Fixture& f) { f.descriptor["authentication"]["runtimeProjection"]["directory"] = f.runtime_dir + "/."; },
       "authentication.runtimeProjection.directory must be a distinct absolute canonical path"},
      {"uid", [](Fixture& f) { f.descriptor["authentication"]["runtimeProjection"]["uid"] = 0; },
       "authentication.runtimeProjection requires uid and gid 10001"},
      {"gid missing", [](Fixture& f) { f.descriptor["authentication"]["runtimeProjection"].erase("gid"); },
       "authentication.runtimeProjection requires uid and gid 10001"},
      {"uid out of range", [](Fixture& f) { f.descriptor["authentication"]["runtimeProjection"]["uid"] = -1; },
       "read installation file: yaml: ", true},
      {"env differs", [](Fixture& f) { f.env["KRV_AUTH_RUNTIME_ROOT"] = f.root; },
       "authentication.runtimeProjection.directory must match KRV_AUTH_RUNTIME_ROOT"},
      {"declared automatic override",
       [](Fixture& f) { f.descriptor["overrides"].push_back(f.project + "/deploy/compose.auth-runtime-projection.yaml"); },
       "runtime authentication Compose override is automatic and must not be declared"},
      {"automatic override missing",
       [](Fixture& f) { ::unlink((f.project + "/deploy/compose.auth-runtime-projection.yaml").c_str()); },
       "runtime authentication Compose override is unavailable: ", true},
      {"server compose file missing", [](Fixture& f) { ::unlink((f.project + "/deploy/compose.server.yaml").c_str()); },
       "Compose file is unavailable: ", true},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(f_->EnableRuntimeProjection());
    c.change(*f_);
    auto refused = WriteAndLoad();
    ExpectRefused(refused, c.want, c.prefix, c.name);
  }

  // The automatic override is required under LoadPrepared as well.
  SetUp();
  ASSERT_TRUE(f_->EnableRuntimeProjection());
  ::unlink(Project("deploy/compose.auth-runtime-projection.yaml").c_str());
  auto prepared = WriteAndLoad(/*prepared=*/true);
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error().Message(), StartsWith("runtime authentication Compose override is unavailable: "));
}

TEST_F(InstallationTest, LoadPreparedRelaxesExistenceChecks) {
  ASSERT_TRUE(f_->EnableGitTransport("ssh"));
  const std::string ssh_override = Project("deploy/compose.git-ssh.yaml");
  ASSERT_EQ(::unlink(ssh_override.c_str()), 0);
  ASSERT_EQ(::unlink(Project("compose.yaml").c_str()), 0);

  auto loaded = WriteAndLoad();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Message(), StartsWith("override is unavailable: "));

  auto prepared = LoadPrepared(f_->descriptor_path);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_THAT(prepared->Overrides, ElementsAre(ssh_override));

  // Only Git transport overrides may be missing.
  f_->descriptor["overrides"].push_back(f_->root + "/extra.yaml");
  auto extra = WriteAndLoad(/*prepared=*/true);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().Message(), StartsWith("override is unavailable: "));
}

TEST_F(InstallationTest, LoadPreparedRequiresACanonicalProjectDirectory) {
  const std::string link = f_->root + "/project-link";
  ASSERT_EQ(::symlink(f_->project.c_str(), link.c_str()), 0);
  f_->descriptor["projectDirectory"] = link;
  auto loaded = WriteAndLoad();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->ProjectDirectory, link);

  auto prepared = LoadPrepared(f_->descriptor_path);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "projectDirectory must be canonical and accessible");

  f_->descriptor["projectDirectory"] = f_->project + "/";
  auto trailing = WriteAndLoad(/*prepared=*/true);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "projectDirectory must be canonical and accessible");
}

TEST_F(InstallationTest, GitTransports) {
  for (const char* access : {"ssh", "https"}) {
    SetUp();
    ASSERT_TRUE(f_->EnableGitTransport(access));
    auto loaded = WriteAndLoad();
    ASSERT_TRUE(loaded) << access << ": " << loaded.error().Message();
    EXPECT_EQ(loaded->WorkspaceRepository.Access, access);
    EXPECT_EQ(loaded->WorkspaceRepository.Branch, "main");
  }
}

TEST_F(InstallationTest, GitTransportRules) {
  struct Case {
    const char* name;
    const char* access;
    std::function<void(Fixture&)> change;
    std::string want;
  };
  const auto repo = [](Fixture& f, const char* key, const std::string& value) {
    f.descriptor["workspaceRepository"][key] = value;
    if (std::string(key) == "remote") f.env["KRV_WORKSPACE_GIT_REMOTE"] = value;
    if (std::string(key) == "branch") f.env["KRV_WORKSPACE_GIT_BRANCH"] = value;
  };
  const Case cases[] = {
      {"two transports", "ssh",
       [](Fixture& f) {
         ASSERT_TRUE(Fixture::WriteFile(f.root + "/other/compose.git-https.yaml", "{}\n"));
         f.descriptor["overrides"].push_back(f.root + "/other/compose.git-https.yaml");
       },
       "installation must select exactly one Git transport override"},
      {"access empty", "ssh", [](Fixture& f) { f.descriptor["workspaceRepository"].erase("access"); },
       "workspaceRepository is required for a Git installation"},
      {"access mismatch", "ssh", [](Fixture& f) { f.descriptor["workspaceRepository"]["access"] = "https"; },
       "workspaceRepository access does not match the Git transport override"},
      {"env remote differs", "https",
       [](Fixture& f) { f.env["KRV_WORKSPACE_GIT_REMOTE"] = "https://git.example.com/other.git"; },
       "workspaceRepository does not match the installation environment"},
      {"env branch missing", "ssh", [](Fixture& f) { f.env.erase("KRV_WORKSPACE_GIT_BRANCH"); },
       "workspaceRepository does not match the installation environment"},
      {"ssh key missing", "ssh", [](Fixture& f) { ::unlink((f.root + "/git/id_ed25519").c_str()); },
       "workspaceRepository credentials are unavailable"},
      {"ca file relative", "https", [](Fixture& f) { f.env["KRV_WORKSPACE_GIT_CA_FILE"] = "ca.pem"; },
       "workspaceRepository credentials are unavailable"},
      {"credentials a directory", "https", [](Fixture& f) { f.env["KRV_WORKSPACE_GIT_CREDENTIALS_FILE"] = f.root; },
       "workspaceRepository credentials are unavailable"},
      // Branch rules.
      {"branch dash", "ssh", [&](Fixture& f) { repo(f, "branch", "-main"); }, "workspaceRepository branch is invalid"},
      {"branch dots", "ssh", [&](Fixture& f) { repo(f, "branch", "a..b"); }, "workspaceRepository branch is invalid"},
      {"branch at brace", "ssh", [&](Fixture& f) { repo(f, "branch", "a@{1}"); },
       "workspaceRepository branch is invalid"},
      {"branch lock", "ssh", [&](Fixture& f) { repo(f, "branch", "feature.lock"); },
       "workspaceRepository branch is invalid"},
      {"branch space", "ssh", [&](Fixture& f) { repo(f, "branch", "my branch"); },
       "workspaceRepository branch is invalid"},
      {"branch leading dot", "ssh", [&](Fixture& f) { repo(f, "branch", ".hidden"); },
       "workspaceRepository branch is invalid"},
      // Remote rules.
      {"https user", "https", [&](Fixture& f) { repo(f, "remote", "https://user@git.example.com/x.git"); },
       "workspaceRepository remote is invalid"},
      {"https query", "https", [&](Fixture& f) { repo(f, "remote", "https://git.example.com/x.git?a=b"); },
       "workspaceRepository remote is invalid"},
      {"https fragment", "https", [&](Fixture& f) { repo(f, "remote", "https://git.example.com/x.git#x"); },
       "workspaceRepository remote is invalid"},
      {"https no host", "https", [&](Fixture& f) { repo(f, "remote", "https:///x.git"); },
       "workspaceRepository remote is invalid"},
      {"https leading space", "https", [&](Fixture& f) { repo(f, "remote", " https://git.example.com/x.git"); },
       "workspaceRepository remote is invalid"},
      {"https scheme http", "https", [&](Fixture& f) { repo(f, "remote", "http://git.example.com/x.git"); },
       "workspaceRepository remote does not match HTTPS access"},
      {"https short ssh form", "https", [&](Fixture& f) { repo(f, "remote", "git@git.example.com:team/x.git"); },
       "workspaceRepository remote is invalid"},
      {"ssh password", "ssh", [&](Fixture& f) { repo(f, "remote", "ssh://git:secret@git.example.com/x.git"); },
       "workspaceRepository remote is invalid"},
      {"ssh scheme https", "ssh", [&](Fixture& f) { repo(f, "remote", "https://git.example.com/x.git"); },
       "workspaceRepository remote does not match SSH access"},
      {"ssh short form with space", "ssh", [&](Fixture& f) { repo(f, "remote", "git@host:team/my repo.git"); },
       "workspaceRepository remote is invalid"},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(f_->EnableGitTransport(c.access));
    c.change(*f_);
    auto refused = WriteAndLoad();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.want) << c.name;
  }
}

TEST_F(InstallationTest, AcceptedBranchesAndRemotes) {
  struct Case {
    const char* access;
    const char* remote;
    const char* branch;
  };
  const Case cases[] = {
      {"ssh", "git@git.example.com:team/workspace.git", "release/1.0"},
      {"ssh", "ssh://git@git.example.com:2222/team/workspace.git", "feature_x-2"},
      {"https", "https://git.example.com/team/workspace.git", "v1.2.3"},
      {"https", "https://git.example.com:8443/workspace", "Main"},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(f_->EnableGitTransport(c.access));
    f_->descriptor["workspaceRepository"]["remote"] = c.remote;
    f_->descriptor["workspaceRepository"]["branch"] = c.branch;
    f_->env["KRV_WORKSPACE_GIT_REMOTE"] = c.remote;
    f_->env["KRV_WORKSPACE_GIT_BRANCH"] = c.branch;
    auto loaded = WriteAndLoad();
    EXPECT_TRUE(loaded) << c.remote << " " << c.branch << ": " << loaded.error().Message();
  }
}

TEST(ParseComposeDotenvTest, UsesTheLookupAndRefusesMalformedInput) {
  const EnvironmentLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOST_ROOT") return std::string("/srv/host");
    return std::nullopt;
  };
  auto values = parseComposeDotenv("# comment\nA=1\nB=${HOST_ROOT}/data\nC=\"quoted value\"\n", lookup);
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(*values, (EnvironmentValues{{"A", "1"}, {"B", "/srv/host/data"}, {"C", "quoted value"}}));

  for (const char* bad : {"A='unterminated\n", "not a line\n", "B=${\n"}) {
    auto refused = parseComposeDotenv(bad, lookup);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "dotenv parsing failed") << bad;
  }
  // Interpolation is bounded: 40 lines, each doubling the value before.
  EXPECT_FALSE(parseComposeDotenv(dotenv::testing::DoublingFile(40), lookup));
}

TEST_F(InstallationTest, EnvironmentValuesFailure) {
  auto loaded = WriteAndLoad();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(Fixture::WriteFile(f_->env_file, "A='broken\n"));
  auto values = loaded->environmentValues();
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().Message(), "installation environment could not be read");
  EXPECT_EQ(loaded->EnvironmentValue("A"), "");
}

}  // namespace
}  // namespace krv::config
