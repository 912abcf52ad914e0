/*
 * Tests for the setup file steps. Quoted environment values are read back through the dotenv
 * parser, the secret bundle is validated line by line, CRLF endings are detected, and whole setup
 * runs are driven in sandbox projects. The fixture tests call Sandbox's Ensure with the current
 * request_ and optional FileDeps, then inspect descriptor_, env_, secrets_ and directory_ on disk.
 * Injected write_new and after_durable_step hooks fail or stop a run at each write in turn. This
 * shows that a broken run leaves no configuration file behind and that a rerun finishes with the
 * same bytes.
 */
#include "setup/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "config/installation.h"
#include "config/testing/fixture.h"
#include "dotenv/dotenv.h"
#include "safeio/files.h"
#include "safeio/publish.h"
#include "setup/test_support.h"

namespace krv::setup {
namespace {

using config::testing::InstallationFixture;
using testing::Sandbox;

// Whole file as raw bytes; a missing or unreadable file yields an empty string rather than an
// error, so callers compare content only.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses lstat, so a dangling symlink still counts as existing; this is what lets the tests prove
// that no file or link was left behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Entry names other than "." and "..", sorted so comparisons with expected vectors do not depend
// on readdir order; an unopenable directory gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SetupEnvironmentFile, QuotedValuesReadBackExactly) {
  // Values from an alphabet rich in the characters the env-file parser treats
  // specially; each must come back byte for byte.
  const std::vector<std::string> alphabet = {
      "a",     "Z", "0",  " ", "$", "$$",  "${",  "}",        "\\",           "\"",
      "'",     "#", " #", "=", ":", "\\n", "\\$", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "{HOME}"};
  // The fixed seed makes the 2000 rounds reproducible; lengths run from 0 to 11 pieces, so the
  // empty value is covered too.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::string value;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) value += alphabet[rng() % alphabet.size()];
    auto quoted = QuoteEnvironmentValue(value);
    ASSERT_TRUE(quoted) << value;
    // The expander returns "expanded" for any reference, so quoting that let a variable through
    // would change the value. The trailing NEXT line and the size check of 2 catch quoting that
    // swallows the newline and the following entry.
    auto entries = dotenv::ParseEntries("K=" + *quoted + "\nNEXT=1\n",
                                        [](std::string_view) { return std::string("expanded"); });
    ASSERT_TRUE(entries) << *quoted;
    ASSERT_EQ(entries->size(), 2u) << *quoted;
    EXPECT_EQ((*entries)[0].Value, value) << *quoted;
  }
  // Each of these would split the line or is not printable UTF-8, so quoting must refuse it rather
  // than escape it.
  for (const std::string& bad :
       std::vector<std::string>{"a\nB=c", "a\rb", std::string("a\0b", 3), "\x1b[0m", "\x7f", "\xff",
                                "\xc0\xaf", "\xed\xa0\x80", "\xe2\x80\xa8"}) {
    EXPECT_FALSE(QuoteEnvironmentValue(bad)) << bad;
  }
}

TEST(SetupSecretBundle, EntriesAreCheckedLineByLine) {
  // A comment, a blank line, a CRLF ending and a value holding a second '=' are all accepted.
  EXPECT_TRUE(ValidateSecretBundleText("# comment\n\nAPI_KEY=sk-1\r\nOTHER=x=y\n"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# c\n\nAPI_KEY=REPLACE-ME-now\n",
       "complete setup found an invalid secret bundle entry at line 3"},
      {"A=ok\nB=two words\n", "complete setup found an invalid secret bundle entry at line 2"},
      {"lower=x\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A=\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"NOEQUALS\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A= x\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A=sk$HOME\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A=\"quoted\"\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A='quoted'\n", "complete setup found an invalid secret bundle entry at line 1"},
      {"A=1\nA=2\n", "complete setup found a duplicate secret bundle key A"},
  };
  for (const auto& [text, message] : cases) {
    auto ok = ValidateSecretBundleText(text);
    ASSERT_FALSE(ok) << text;
    EXPECT_EQ(ok.error().Message(), message) << text;
    // The error never carries the value.
    EXPECT_EQ(ok.error().Message().find("REPLACE"), std::string::npos);
  }
}

TEST(SetupLineEndings, CheckedFilesOnlyAndPrivateStateSkipped) {
  auto fixture = InstallationFixture::Create();
  ASSERT_TRUE(fixture) << fixture.error().Message();
  const std::string project = (*fixture)->project;
  ASSERT_TRUE(RequireLF(project));
  // A CRLF file with another extension below deploy passes, so only certain deployment files are
  // checked.
  ASSERT_TRUE(InstallationFixture::WriteFile(project + "/deploy/notes.txt", "a\r\nb\r\n"));
  EXPECT_TRUE(RequireLF(project));
  // Private installation state below deploy is not a deployment file.
  ASSERT_TRUE(InstallationFixture::MakeDirectories(project + "/deploy/other/secrets", 0700));
  ::chmod((project + "/deploy/other").c_str(), 0700);
  ASSERT_TRUE(InstallationFixture::WriteFile(project + "/deploy/other/secrets/x.yaml", "a\r\n"));
  EXPECT_TRUE(RequireLF(project));
  // A link is never followed.
  ASSERT_EQ(::symlink((project + "/deploy/other/secrets/x.yaml").c_str(),
                      (project + "/deploy/link.yaml").c_str()),
            0);
  EXPECT_TRUE(RequireLF(project));
  // Dockerfiles under docker are checked; the message names only the file's base name.
  ASSERT_TRUE(InstallationFixture::WriteFile(project + "/docker/core/Dockerfile", "FROM x\r\n"));
  auto docker = RequireLF(project);
  ASSERT_FALSE(docker);
  EXPECT_EQ(docker.error().Message(), "CRLF line endings found in Dockerfile");
  // Each offending file is removed before the next one is added, so every error names only the
  // newest file.
  ASSERT_EQ(::unlink((project + "/docker/core/Dockerfile").c_str()), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(project + "/deploy/x.yaml", "a: 1\r\n"));
  auto yaml = RequireLF(project);
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().Message(), "CRLF line endings found in x.yaml");
  ASSERT_EQ(::unlink((project + "/deploy/x.yaml").c_str()), 0);
  // A Compose file at the project root is checked as well.
  ASSERT_TRUE(InstallationFixture::WriteFile(project + "/compose.yaml", "services: {}\r\n"));
  auto compose = RequireLF(project);
  ASSERT_FALSE(compose);
  EXPECT_EQ(compose.error().Message(), "CRLF line endings found in compose.yaml");
}

class SetupFilesTest : public ::testing::Test, protected Sandbox {
 protected:
  // Each test starts from a freshly initialised sandbox project.
  void SetUp() override { Init(); }
};

TEST_F(SetupFilesTest, SecondRunWithTheSameAnswersWritesNothing) {
  auto first = Ensure();
  ASSERT_TRUE(first) << first.error().Message();
  // Created lists the descriptor and then the environment file; the blank templates are announced
  // on out_ but are not in this list.
  EXPECT_EQ(first->Created, (std::vector<std::string>{descriptor_, env_}));
  EXPECT_NE(out_.str().find("Created blank secret-file template: " + secrets_ + "/pi-auth.json\n"),
            std::string::npos);
  // A .json template holds "{}\n", and other secret files get the comment line.
  EXPECT_EQ(ReadAll(secrets_ + "/pi-auth.json"), "{}\n");
  EXPECT_EQ(ReadAll(secrets_ + "/git-ca.pem"),
            "# Add the required credential value to this protected local file.\n");
  // What setup writes, its own loader accepts.
  auto loaded = config::Load(descriptor_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->WorkspaceRepository.Branch, "main");
  EXPECT_EQ(loaded->EnvironmentValue("KRV_SECRETS_FILE"), secrets_ + "/korvane.secrets");
  struct stat before {};
  ASSERT_EQ(::stat(descriptor_.c_str(), &before), 0);
  // The descriptor is private to its owner.
  EXPECT_EQ(before.st_mode & 07777, 0600u);

  // The same answers render the same bytes, so the second run prints nothing. The unchanged inode
  // shows the existing file was compared, not rewritten.
  auto second = Ensure();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Created.empty());
  EXPECT_EQ(out_.str(), "");
  struct stat after {};
  ASSERT_EQ(::stat(descriptor_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A changed answer is refused and nothing is replaced.
  const std::string env_before = ReadAll(env_);
  // One changed answer changes the rendered descriptor, so the run is refused and the environment
  // file keeps its earlier bytes.
  request_.WorkspaceBranch = "dev";
  auto changed = Ensure();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            "configuration file " + descriptor_ +
                " already exists with different content; choose a different installation ID or "
                "move that file before running setup");
  EXPECT_EQ(ReadAll(env_), env_before);
}

TEST_F(SetupFilesTest, DollarInAPathRoundTripsThroughTheEnvironmentFile) {
  // '$' and "${...}" must survive literally: the parsed value has no expansion, and the template
  // is created at the literal path.
  request_.SecretsFile = secrets_ + "/$HOME/${X:-y}";
  auto ensured = Ensure();
  ASSERT_TRUE(ensured) << ensured.error().Message();
  auto values = dotenv::ParseMap(ReadAll(env_));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at("KRV_SECRETS_FILE"), secrets_ + "/$HOME/${X:-y}");
  EXPECT_TRUE(Exists(secrets_ + "/$HOME/${X:-y}"));
}

TEST_F(SetupFilesTest, ShellAnswersAreWrittenNormalizedAndLoad) {
  // Embedded mode is expected to load with the adapter "dezov-edozor" and full mode with none,
  // both with language "en". Each mode gets its own installation ID, so the runs do not collide.
  for (const auto& [mode, adapter] : std::vector<std::pair<std::string, std::string>>{
           {"embedded", "dezov-edozor"}, {"full", ""}}) {
    request_.InstallationID = "shell-" + mode;
    request_.ShellMode = mode;
    auto ensured = Ensure();
    ASSERT_TRUE(ensured) << ensured.error().Message();
    auto loaded = config::Load(ensured->DescriptorPath);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->Shell, (config::Shell{mode, "en", adapter}));
  }
}

// A descriptor replaced by a link to identical bytes is still refused, so matching content alone
// is not enough.
TEST_F(SetupFilesTest, ALinkedDescriptorIsUnsafeEvenWhenIdentical) {
  ASSERT_TRUE(Ensure());
  ASSERT_EQ(::rename(descriptor_.c_str(), (directory_ + "/real.yaml").c_str()), 0);
  ASSERT_EQ(::symlink("real.yaml", descriptor_.c_str()), 0);
  auto linked = Ensure();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "configuration file " + descriptor_ +
                " is unsafe; choose a different installation ID or remove the unsafe file");
}

TEST_F(SetupFilesTest, MissingSecretFilesAreListedSortedUnlessTemplatesAreConfirmed) {
  // Without confirmed templates, all four missing files are reported sorted in one error, and
  // nothing is made: neither the descriptor nor even the secrets directory.
  request_.CreateSecretTemplates = false;
  auto missing = Ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "secret files are missing: " + secrets_ + "/git-ca.pem, " + secrets_ +
                "/git-credentials, " + secrets_ + "/korvane.secrets, " + secrets_ +
                "/pi-auth.json; create them yourself or explicitly confirm blank secret-file "
                "templates");
  EXPECT_FALSE(Exists(descriptor_));
  EXPECT_FALSE(Exists(secrets_));
}

TEST_F(SetupFilesTest, CompleteSetupGeneratesCatalogPasswordsOnceAndChecksProtectedFiles) {
  // An existing migrator password is kept. The runtime password is generated even though the run
  // then fails on the blank Pi credentials file, because "{}\n" is not usable.
  request_.Complete = true;
  ASSERT_TRUE(InstallationFixture::MakeDirectories(secrets_, 0700));
  ASSERT_TRUE(
      InstallationFixture::WriteFile(secrets_ + "/catalog-migrator-password", "kept\n", 0600));
  // Blank templates are created, but a complete setup needs real credentials.
  auto blank = Ensure();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "complete setup requires usable Pi credentials in " + request_.PiAuthFile);
  EXPECT_FALSE(Exists(descriptor_));
  const std::string runtime = ReadAll(secrets_ + "/catalog-runtime-password");
  // 65 bytes: 64 lower-case hex digits, and the first non-hex byte is at index 64, the final byte.
  ASSERT_EQ(runtime.size(), 65u);
  EXPECT_EQ(runtime.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(ReadAll(secrets_ + "/catalog-migrator-password"), "kept\n");

  ASSERT_EQ(::unlink(request_.PiAuthFile.c_str()), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(request_.PiAuthFile, "{\"k\":1}\n", 0600));
  ASSERT_EQ(::unlink(request_.SecretsFile.c_str()), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(request_.SecretsFile,
                                             "# keys\nDEEPSEEK_API_KEY=Replace-Me\n", 0600));
  auto bundle = Ensure();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().Message(),
            "complete setup found an invalid secret bundle entry at line 2");

  ASSERT_EQ(::unlink(request_.SecretsFile.c_str()), 0);
  ASSERT_TRUE(
      InstallationFixture::WriteFile(request_.SecretsFile, "DEEPSEEK_API_KEY=sk-9\n", 0600));
  ASSERT_EQ(::unlink(request_.GitCAFile.c_str()), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(request_.GitCAFile, " \n", 0600));
  auto ca = Ensure();
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Message(),
            "complete setup requires usable workspace Git CA in " + request_.GitCAFile);
  ASSERT_EQ(::unlink(request_.GitCAFile.c_str()), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(request_.GitCAFile, "CA\n", 0600));
  auto done = Ensure();
  ASSERT_TRUE(done) << done.error().Message();
  // The successful run reuses the runtime password generated by the first, failed run unchanged.
  EXPECT_EQ(ReadAll(secrets_ + "/catalog-runtime-password"), runtime);
  auto values = dotenv::ParseMap(ReadAll(env_));
  ASSERT_TRUE(values);
  // The environment file points at the password file; neither the bundle value nor the password
  // itself appears in it.
  EXPECT_EQ(values->at("KRV_CATALOG_RUNTIME_PASSWORD_SOURCE"),
            secrets_ + "/catalog-runtime-password");
  // Locations only, never secret values.
  EXPECT_EQ(ReadAll(env_).find("sk-9"), std::string::npos);
  EXPECT_EQ(ReadAll(env_).find(runtime.substr(0, 64)), std::string::npos);
}

TEST_F(SetupFilesTest, AFailedWriteLeavesNoConfigurationFileBehind) {
  // Fail each write in turn: four templates, then the descriptor and the
  // environment file.
  for (int fail_at = 1; fail_at <= 6; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Removing the secrets each round makes every run recreate the four templates, so the call
    // count lines up with the same file each time.
    std::filesystem::remove_all(secrets_);
    int calls = 0;
    base::SystemRandom random;
    FileDeps deps;
    // Fails the fail_at-th write and publishes the others as new files; a false publish result is
    // reported as ErrUnsafeFile.
    deps.write_new = [&](const std::string& path, std::string_view bytes) -> base::Status {
      if (++calls == fail_at) return base::Fail("disk full");
      base::Result<bool> published =
          safeio::PublishCanonicalNewFile(path, bytes, ".krv-setup-", random);
      if (!published) return base::Fail(published.error());
      return *published ? base::Status{} : base::Fail(safeio::ErrUnsafeFile());
    };
    auto failed = Ensure(deps);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(Exists(descriptor_));
    EXPECT_FALSE(Exists(env_));
    // Whichever write fails, the installation directory holds at most the auth directory: no
    // descriptor, environment file or leftover.
    for (const std::string& name : List(directory_)) EXPECT_EQ(name, "auth");
  }
  // Without the hook, the same project then completes and loads.
  auto ensured = Ensure();
  ASSERT_TRUE(ensured) << ensured.error().Message();
  EXPECT_TRUE(config::Load(descriptor_));
}

TEST_F(SetupFilesTest, StoppedAfterAnyDurableStepTheNextRunCompletes) {
  // The files an uninterrupted run writes, made in a second project.
  Sandbox reference;
  reference.Init();
  ASSERT_TRUE(reference.Ensure());
  const std::string want_env = ReadAll(reference.env_);
  const std::string want_descriptor = ReadAll(reference.descriptor_);

  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    SCOPED_TRACE(stop_at);
    Sandbox run;  // the same answers in a fresh project
    run.Init();
    int steps = 0;
    FileDeps deps;
    // Stops the run at the stop_at-th durable file by returning an error, as a crash there would.
    deps.after_durable_step = [&](const std::string&) -> base::Status {
      if (++steps == stop_at) return base::Fail("stopped");
      return {};
    };
    ASSERT_FALSE(run.Ensure(deps));
    EXPECT_EQ(steps, stop_at);
    // Whatever exists is complete: either absent or exactly what a full run writes.
    auto ensured = run.Ensure();
    ASSERT_TRUE(ensured) << ensured.error().Message();
    // Paths in the written files embed the project root, so the run's root is swapped for the
    // reference root before comparing bytes.
    auto rebase = [&](std::string text) {
      for (std::size_t at; (at = text.find(run.fixture_->root)) != std::string::npos;) {
        text.replace(at, run.fixture_->root.size(), reference.fixture_->root);
      }
      return text;
    };
    EXPECT_EQ(rebase(ReadAll(run.env_)), want_env);
    EXPECT_EQ(rebase(ReadAll(run.descriptor_)), want_descriptor);
    // No temporary or partial files may remain beside the descriptor, the environment file and the
    // auth directory.
    for (const std::string& name : List(run.directory_)) {
      EXPECT_TRUE(name == "auth" || name == "korvane-installation.yaml" || name == "operator.env")
          << name;
    }
  }
}

TEST_F(SetupFilesTest, HostileAnswersWriteNothing) {
  ASSERT_TRUE(InstallationFixture::MakeDirectories(secrets_, 0700));
  // The Pi credentials file is a link to a file outside the project; every case must leave it
  // untouched.
  ASSERT_EQ(::symlink("/etc/hostname", (secrets_ + "/pi-auth.json").c_str()), 0);
  using Edit = std::function<void(Request&)>;
  // Answers are refused before the installation directory is made; the
  // linked secret file (last) is refused before any configuration file is.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](Request& r) { r.WorkspaceBranch = "main\nKRV_SECRETS_FILE=/etc/shadow"; },
       "workspace repository branch must be printable UTF-8 text of at most 4096 bytes"},
      {[](Request& r) { r.WorkspaceRemote = "https://git.example.com/ws.git\x01"; },
       "workspace repository URL must be printable UTF-8 text of at most 4096 bytes"},
      {[&](Request& r) { r.GitCAFile = secrets_ + "/../../etc/ca.pem"; },
       "workspace Git CA file location must be an absolute canonical path"},
      {[](Request& r) { r.InstallationID = ".."; },
       "installation ID must contain only letters, numbers, dashes, and underscores"},
      {[](Request& r) { r.WorkspaceBranch = std::string(1 << 20, 'a'); },
       "workspace repository branch must be printable UTF-8 text of at most 4096 bytes"},
      {[](Request&) {},
       "secret file " + secrets_ +
           "/pi-auth.json must be a readable regular file, not a directory, symlink, or special "
           "file"},
  };
  const std::vector<std::string> deploy_before = List(project_ + "/deploy");
  for (const auto& [edit, message] : cases) {
    // The request is restored after every case, so the faults never accumulate.
    Request saved = request_;
    edit(request_);
    auto refused = Ensure();
    request_ = saved;
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().Message(), message);
    // Only the last case may change deploy, since answers are refused before the installation
    // directory is made, but the secret-file check comes later.
    if (&message != &cases.back().second) {
      EXPECT_EQ(List(project_ + "/deploy"), deploy_before);
    }
    EXPECT_FALSE(Exists(descriptor_));
    EXPECT_FALSE(Exists(env_));
    // The link stays the only entry: no template is written beside it.
    EXPECT_EQ(List(secrets_), std::vector<std::string>{"pi-auth.json"});
  }
}

TEST_F(SetupFilesTest, ServerProfileProjectsItsAuthenticationDirectories) {
  request_.Profile = "server";
  FileDeps not_root;
  // A server installation refuses to run when is_root reports false.
  not_root.is_root = [] { return false; };
  auto refused = Ensure(not_root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "projected server setup requires root");

  // An existing installation directory open to group and others is refused before any descriptor
  // is written.
  ASSERT_EQ(::mkdir(directory_.c_str(), 0755), 0);
  ::chmod(directory_.c_str(), 0755);
  auto open_dir = Ensure();
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().Message(),
            "projected authentication directories are unavailable or unsafe");
  EXPECT_FALSE(Exists(descriptor_));

  // With the directory tightened to 0700 and the auth-runtime projection Compose file present, the
  // run succeeds. The runtime directory is expected to be owned by 10001 with mode 0700, and the
  // loaded installation reports the projection.
  ASSERT_EQ(::chmod(directory_.c_str(), 0700), 0);
  ASSERT_TRUE(InstallationFixture::WriteFile(
      project_ + "/deploy/compose.auth-runtime-projection.yaml", "services: {}\n"));
  auto ensured = Ensure();
  ASSERT_TRUE(ensured) << ensured.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((directory_ + "/auth-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 10001u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto loaded = config::Load(descriptor_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->HasRuntimeAuthProjection());
  // The backup root lies inside the installation directory.
  EXPECT_EQ(loaded->EnvironmentValue("KRV_BACKUP_ROOT"), directory_ + "/backups");
}

}  // namespace
}  // namespace krv::setup
