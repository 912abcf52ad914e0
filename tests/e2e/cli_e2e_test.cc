// End-to-end tests: the real krv binary against the project's fake docker,
// in temporary project trees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;


// A healthy stack as Compose prints it, one object per line.
const char kHealthyPs[] =
    "{\"Service\":\"core\",\"State\":\"running\",\"Health\":\"healthy\",\"ExitCode\":0}\n"
    "{\"Service\":\"frontend\",\"State\":\"running\",\"Health\":\"healthy\",\"ExitCode\":0}\n"
    "{\"Service\":\"qdrant\",\"State\":\"running\",\"Health\":\"healthy\",\"ExitCode\":0}\n"
    "{\"Service\":\"embedding\",\"State\":\"running\",\"Health\":\"healthy\",\"ExitCode\":0}\n"
    "{\"Service\":\"embedding-model-init\",\"State\":\"exited\",\"Health\":\"\",\"ExitCode\":0}\n";

// Each test gets its own scratch directory, which holds the fake docker's script and call log.
// env_ is passed to every krv run. fixture_ stays null until MakeInstallation, so before that call
// krv runs from scratch_ with no descriptor to discover.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, and a null return fails the test before scratch_ is
    // set.
    char tmpl[] = "/tmp/krv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // canonical resolves symlinks in the temporary path, so expected messages built from scratch_,
    // such as the descriptor-not-found error, compare equal to the path krv reports.
    scratch_ = fs::canonical(tmpl).string();
    // Tests add or override keys in this map, such as PATH, FAKE_DOCKER_SCRIPT or
    // KORVANE_INSTALLATION, before calling Krv.
    env_ = FakeDockerEnv(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Calling this again replaces fixture_ with a fresh installation and drops the previous one, as
  // InstallationChecksRefuseBeforeAnyCommandRuns does.
  void MakeInstallation() {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
  }

  // Writes {"rules": rules} to scratch_/script.json and points the fake docker at it. Each rule
  // used here pairs a compose subcommand with output steps and an optional exit code. A later call
  // overwrites the file, so only the latest script applies.
  void Script(const json& rules) {
    std::ofstream(scratch_ + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
  }

  // With no explicit cwd, krv runs in the installation's project directory so it can discover the
  // descriptor, or in scratch_ when there is no installation.
  ProcessResult Krv(std::vector<std::string> args, std::string cwd = "") {
    if (cwd.empty()) cwd = fixture_ ? fixture_->project : scratch_;
    return RunProcess(kKrv, args, env_, cwd);
  }

  ProcessResult KrvWithInstallation(std::vector<std::string> args) {
    // Runs from scratch_, where discovery finds nothing, so only the explicit flag can locate the
    // installation. fixture_ must already be set.
    args.insert(args.begin(), {"--installation", fixture_->descriptor_path});
    return Krv(args, scratch_);
  }

  // The argument vectors docker was called with, in order.
  std::vector<std::vector<std::string>> DockerCalls() {
    // Each log line is a JSON object whose "argv" array is one docker invocation. If docker never
    // ran, the log does not exist and the loop reads nothing, which gives an empty vector.
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(scratch_ + "/docker.log");
    for (std::string line; std::getline(in, line);) {
      calls.push_back(json::parse(line)["argv"].get<std::vector<std::string>>());
    }
    return calls;
  }

  std::string scratch_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<InstallationFixture> fixture_;
};

// No installation exists here, so help and version must work without a descriptor. rfind(prefix,
// 0) == 0 acts as a starts-with check.
TEST_F(CliTest, BootstrapCommandsNeedNoDescriptor) {
  ProcessResult help = Krv({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: krv [--installation <absolute-path>/korvane-installation.yaml] "
                           "<command>\n",
                           0),
            0u);
  // An extra word after help does not change its output.
  EXPECT_EQ(Krv({"help", "x"}).out, help.out);

  ProcessResult text = Krv({"version"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out.rfind("krv ", 0), 0u);

  ProcessResult js = Krv({"version", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json doc = json::parse(js.out);
  // The JSON form has exactly these five keys and ends with a newline.
  EXPECT_EQ(doc.size(), 5u);
  for (const char* key : {"version", "commit", "buildTime", "os", "arch"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(js.out.back(), '\n');
  EXPECT_EQ(DockerCalls().size(), 0u);
}

TEST_F(CliTest, UnknownCommandWithoutDescriptorReportsTheDescriptorProblem) {
  // Without a descriptor, even an unknown command or "-h extra" reports the missing descriptor
  // rather than an unknown command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"frobnicate"}, {"-h", "extra"}}) {
    ProcessResult r = Krv(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "krv: installation descriptor not found from " + scratch_ +
                         "; run krv setup or use --installation "
                         "<absolute-path>/korvane-installation.yaml\n");
  }
  // A relative KORVANE_INSTALLATION is refused before any lookup.
  env_["KORVANE_INSTALLATION"] = "relative/korvane-installation.yaml";
  ProcessResult rel = Krv({"status"});
  EXPECT_EQ(rel.exit_code, 2);
  EXPECT_EQ(rel.err, "krv: KORVANE_INSTALLATION must be an absolute path\n");
}

TEST_F(CliTest, UnknownCommandWithInstallation) {
  MakeInstallation();
  // Once an installation is found, the same "-h extra" is reported as an unknown command.
  ProcessResult r = Krv({"-h", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "krv: unknown command \"-h\"\n");
}

TEST_F(CliTest, PassThroughCommandsUseTheComposePrefix) {
  MakeInstallation();
  // Only ps is scripted. stop and logs have no rule, and the test expects them to exit 0.
  Script({{{"compose", {"ps"}}, {"steps", {{{"stdout", "[]\n"}}}}}});
  ProcessResult status = Krv({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "[]\n");
  ProcessResult stop = KrvWithInstallation({"stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  ProcessResult logs = Krv({"logs"});
  ASSERT_EQ(logs.exit_code, 0) << logs.err;

  auto calls = DockerCalls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string project = fixture_->project;
  const std::string dir = project + "/deploy/local";
  // Every compose call starts with this prefix: the generated project name, the project directory,
  // the env file, then three compose files in a fixed order.
  std::vector<std::string> prefix = {"compose",
                                     "--project-name",
                                     calls[0][2],
                                     "--project-directory",
                                     project,
                                     "--env-file",
                                     fixture_->env_file,
                                     "-f",
                                     project + "/compose.yaml",
                                     "-f",
                                     project + "/deploy/compose.local.yaml",
                                     "-f",
                                     dir + "/generated/compose.models.yaml"};
  // The project name is generated, so it is taken from the first call and only its length is
  // checked: 8 characters for "korvane-" plus 12, which makes 20.
  EXPECT_EQ(calls[0][2].size(), std::string("korvane-").size() + 12);
  auto with = [&](std::vector<std::string> words) {
    auto v = prefix;
    v.insert(v.end(), words.begin(), words.end());
    return v;
  };
  EXPECT_EQ(calls[0], with({"ps", "--format", "json"}));
  EXPECT_EQ(calls[1], with({"stop"}));
  // logs always asks for a bounded tail of 200 lines.
  EXPECT_EQ(calls[2], with({"logs", "--tail", "200"}));
}

TEST_F(CliTest, ArgumentErrorsOfInlineCommands) {
  MakeInstallation();
  // Each case must exit 2 with "krv: " plus the message, and docker must never run, so argument
  // checks happen before any docker call.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"logs", "-f"}, "logs does not accept arguments; use bounded snapshots"},
      {{"stop", "core"}, "stop does not accept arguments"},
      {{"status", "--json"}, "status does not accept arguments"},
      {{"start", "--pull"}, "start accepts only --build"},
      {{"start", "--build", "--build"}, "start accepts only --build"},
      {{"update"}, "update currently requires --check-only"},
      {{"update", "--check-only", "--json"}, "update currently requires --check-only"},
  };
  for (const auto& [args, message] : cases) {
    ProcessResult r = Krv(args);
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_EQ(r.err, "krv: " + message + "\n");
  }
  EXPECT_EQ(DockerCalls().size(), 0u);
}

TEST_F(CliTest, MissingDockerExits127) {
  MakeInstallation();
  // PATH names a directory that does not exist, so docker cannot be found. krv maps this to exit
  // 127.
  env_["PATH"] = scratch_ + "/empty-path";
  ProcessResult r = Krv({"status"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "krv: Docker is not installed or is not on PATH\n");
}

TEST_F(CliTest, ChildFailureExitCodePassesThrough) {
  MakeInstallation();
  // Docker's stderr and its exit status 7 reach the caller unchanged.
  Script({{{"compose", {"stop"}}, {"steps", {{{"stderr", "no such project\n"}}}}, {"exit", 7}}});
  ProcessResult r = Krv({"stop"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "no such project\n");
}

TEST_F(CliTest, LogsAreBoundedAndRedacted) {
  MakeInstallation();
  // The secrets file is a declared secret file (its key ends in _FILE); its values are secrets.
  const std::string secret = ReadFile(fixture_->secrets_file);
  // Takes the text between the first '=' and the first newline. For example, "KEY=abc\n" has '='
  // at 3 and '\n' at 7, so substr(4, 3) gives "abc".
  const std::string key_value = secret.substr(secret.find('=') + 1, secret.find('\n') - secret.find('=') - 1);
  ASSERT_FALSE(key_value.empty());
  Script({{{"compose", {"logs"}},
           {"steps",
            {{{"stdout", "core | db password: s3cr3t\ncore | using key " + key_value + " now\n"}}}}}});
  ProcessResult r = Krv({"logs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both a value after "password:" and the exact declared secret value are masked.
  EXPECT_EQ(r.out, "core | db password: [REDACTED]\ncore | using key [REDACTED] now\n");

  // The fake docker streams 5 MiB. krv keeps exactly 4194304 bytes (4 MiB) of it and exits
  // non-zero.
  Script({{{"compose", {"logs"}}, {"steps", {{{"stream_stdout", 5 * 1024 * 1024}}}}}});
  ProcessResult big = Krv({"logs"});
  EXPECT_NE(big.exit_code, 0);
  ASSERT_EQ(big.out.size(), 4194304u);
  EXPECT_EQ(big.out.substr(0, 3), "abc");
}

TEST_F(CliTest, StartBuildsStartsAndWaitsForHealth) {
  MakeInstallation();
  // Only ps is scripted, and its output reports every service healthy, with the init service
  // exited 0.
  Script({{{"compose", {"ps"}}, {"steps", {{{"stdout", kHealthyPs}}}}}});
  ProcessResult r = Krv({"start", "--build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Korvane services are healthy.\n");
  auto calls = DockerCalls();
  // The last call asks whether admissions stayed closed.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].back(), "maintenance-status");
  auto tail = [](const std::vector<std::string>& v, std::size_t n) {
    return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
  };
  // The order is build, then up --detach --remove-orphans, then ps --all, and the
  // maintenance-status check comes last.
  EXPECT_EQ(tail(calls[0], 1), std::vector<std::string>{"build"});
  EXPECT_EQ(tail(calls[1], 3), (std::vector<std::string>{"up", "--detach", "--remove-orphans"}));
  EXPECT_EQ(tail(calls[2], 4), (std::vector<std::string>{"ps", "--all", "--format", "json"}));
  // The projections were published before the stack started.
  EXPECT_TRUE(fs::exists(fs::path(fixture_->descriptor_path).parent_path() /
                         "generated/compose.models.yaml"));
}

TEST_F(CliTest, StartFailureIsReportedWithExitOne) {
  MakeInstallation();
  // up exits 3, and krv reports it as exit 1 with a "stack start:" message and no stdout.
  Script({{{"compose", {"up"}}, {"exit", 3}}});
  ProcessResult r = Krv({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "krv: stack start: Docker exited with status 3\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, UpdateCheckOnlyRunsTheQuietConfigCheck) {
  MakeInstallation();
  ProcessResult r = Krv({"update", "--check-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto calls = DockerCalls();
  // --check-only makes exactly one docker call, which ends in config --quiet.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(calls[0].end() - 2, calls[0].end()),
            (std::vector<std::string>{"config", "--quiet"}));
}

TEST_F(CliTest, InstallationGenerateIsIdempotent) {
  MakeInstallation();
  ProcessResult first = Krv({"installation", "generate"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path generated = fs::path(fixture_->descriptor_path).parent_path() / "generated";
  EXPECT_EQ(first.out, "Runtime projections generated in " + generated.string() + ".\n");
  struct stat before {};
  ASSERT_EQ(stat((generated / "catalog.json").c_str(), &before), 0);
  ProcessResult second = Krv({"installation", "generate"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  struct stat after {};
  ASSERT_EQ(stat((generated / "catalog.json").c_str(), &after), 0);
  // The inode is unchanged, so the second run left catalog.json in place rather than writing a
  // replacement file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // generate rejects --force with exit 2 and never calls docker.
  EXPECT_EQ(Krv({"installation", "generate", "--force"}).exit_code, 2);
  EXPECT_EQ(DockerCalls().size(), 0u);
}

TEST_F(CliTest, InstallationChecksRefuseBeforeAnyCommandRuns) {
  MakeInstallation();
  // Removing the auth directory makes even status refuse with exit 2.
  fs::remove_all(fixture_->auth_dir);
  ProcessResult noauth = Krv({"status"});
  EXPECT_EQ(noauth.exit_code, 2);
  EXPECT_EQ(noauth.err, "krv: authentication configuration directory is unavailable or unsafe\n");

  MakeInstallation();
  // A key ending in _FILE declares a secret file. This one holds 70000 bytes, and the test expects
  // it to be refused as unreadable.
  fixture_->env["EXTRA_TOKEN_FILE"] = fixture_->root + "/big-secret";
  ASSERT_TRUE(fixture_->Write());
  ASSERT_TRUE(InstallationFixture::WriteFile(fixture_->root + "/big-secret", std::string(70000, 'x'),
                                             0600));
  ProcessResult big = Krv({"status"});
  EXPECT_EQ(big.exit_code, 2);
  EXPECT_EQ(big.err, "krv: declared secret file could not be read\n");

  // A relative path in a secret declaration makes the whole declaration set unreadable.
  fixture_->env["EXTRA_TOKEN_FILE"] = "relative/path";
  ASSERT_TRUE(fixture_->Write());
  ProcessResult bad = Krv({"status"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "krv: installation secret declarations could not be read\n");
  // The log is shared across all three installations, so zero calls means no check reached docker.
  EXPECT_EQ(DockerCalls().size(), 0u);
}

}  // namespace
}  // namespace krv::e2e
