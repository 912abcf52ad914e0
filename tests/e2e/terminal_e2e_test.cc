// End-to-end tests of what krv adds for a person at a terminal (answers
// checked as given, hints after a failure, progress while waiting), and that
// without a terminal the same runs print exactly what scripts rely on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

const std::string kPassword = "correct horse battery staple";

std::string PsLine(const std::string& service, const std::string& state, const std::string& health) {
  return json{{"Service", service}, {"State", state}, {"Health", health}, {"ExitCode", 0}}.dump() +
         "\n";
}

std::string HealthyPs() {
  std::string ps;
  for (const char* service : {"core", "frontend", "qdrant", "embedding"}) {
    ps += PsLine(service, "running", "healthy");
  }
  return ps + PsLine("embedding-model-init", "exited", "");
}

// Where text appears in transcript after position from; npos when it does not.
std::size_t After(const std::string& transcript, const std::string& text, std::size_t from) {
  return from == std::string::npos ? std::string::npos : transcript.find(text, from);
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    env_ = FakeDockerEnv(fixture_->root);
    password_file_ = fixture_->root + "/password";
    ASSERT_TRUE(InstallationFixture::WriteFile(password_file_, kPassword + "\n", 0600));
  }

  void Script(const json& rules) {
    std::ofstream(fixture_->root + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = fixture_->root + "/script.json";
  }

  std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--installation", fixture_->descriptor_path});
    return args;
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::map<std::string, std::string> env_;
  std::string password_file_;
};

// Interactive setup asks a refused answer again at once, says what it is
// doing, and ends with the secret templates still to fill in.
TEST_F(TerminalTest, SetupAsksAWrongAnswerAgainAndListsEmptyTemplates) {
  const std::string project = fixture_->project;
  for (const char* name : {"compose.git-https.yaml", "compose.git-ssh.yaml"}) {
    ASSERT_TRUE(InstallationFixture::WriteFile(project + "/deploy/" + name, "services: {}\n"));
  }
  Script({{{"argv", {"version", "--format", "{{.Server.Version}}"}}, {"steps", {{{"stdout", "27.1\n"}}}}},
          {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29\n"}}}}},
          {{"argv", {"version", "--format", "{{.Server.Arch}}"}}, {"steps", {{{"stdout", "x86_64\n"}}}}}});
  const std::vector<std::string> args = {"setup", "--configure-only", "--auth-mode", "local",
                                         "--auth-public-url", "https://korvane.example",
                                         "--auth-admin-user", "admin", "--auth-admin-display-name",
                                         "Admin", "--auth-password-file", password_file_};
  // ID (refused, then beta), profile, DWH, LLM, remote, branch, access, the
  // four locations (defaults), then yes to blank templates.
  const std::string input =
      "bad id!\nbeta\n\n\n\nhttps://git.example.com/ws.git\n\n\n\n\n\n\nyes\n";
  ProcessResult run = RunOnTerminal(kKrv, args, env_, project + "/deploy", input);
  const std::string& t = run.out;
  ASSERT_EQ(run.exit_code, 0) << t;
  const std::size_t first = t.find("Installation ID [local]: ");
  const std::size_t refused = After(
      t, "krv: installation ID must contain only letters, numbers, dashes, and underscores\n", first);
  const std::size_t again = After(t, "Installation ID [local]: ", refused);
  const std::size_t next = After(t, "Deployment profile (local or server) [local]: ", again);
  EXPECT_NE(next, std::string::npos) << t;
  EXPECT_NE(t.find("setup: checking the host\n"), std::string::npos) << t;
  const std::string secrets = project + "/deploy/beta/secrets/";
  const std::size_t ready = t.find("Configuration is ready: ");
  const std::size_t empty =
      After(t, "Secret templates still empty; fill each in, then run krv start:\n", ready);
  EXPECT_NE(After(t, "  " + secrets + "korvane.secrets (KRV_SECRETS_FILE): one KEY=VALUE line", empty),
            std::string::npos)
      << t;
  EXPECT_NE(After(t, "  " + secrets + "pi-auth.json (PI_AUTH_FILE): a JSON object", empty),
            std::string::npos)
      << t;
  // The templates themselves are left as they were written.
  EXPECT_EQ(ReadFile(secrets + "pi-auth.json"), "{}\n");

  // Without a terminal the same wrong answer is taken and refused once every
  // answer is in, exactly as before.
  ProcessResult plain = RunProcess(kKrv, args, env_, project + "/deploy", input);
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.err,
            "krv: installation ID must contain only letters, numbers, dashes, and underscores\n");
}

// A refused `auth user add` says why on a terminal; without one it prints
// its one fixed line.
TEST_F(TerminalTest, RefusedUserAddShowsItsCauseOnlyOnATerminal) {
  ProcessResult configured =
      RunProcess(kKrv, With({"auth", "configure", "--mode", "local", "--public-url",
                             "https://korvane.example", "--admin-user", "admin", "--password-file",
                             password_file_}),
                 env_, fixture_->root);
  ASSERT_EQ(configured.exit_code, 0) << configured.err;
  const std::string short_password = fixture_->root + "/short";
  ASSERT_TRUE(InstallationFixture::WriteFile(short_password, "short\n", 0600));
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{"auth", "user", "add", "bob", "--password-file", password_file_},
       "hint: --role is required and must be user or admin\n"
       "hint: run `krv auth user add --help` for its arguments and an example\n"},
      {{"auth", "user", "add", "bob", "--role", "user", "--password-file", short_password},
       "hint: the password needs at least 12 characters (at most 1024 bytes)\n"},
  };
  for (const Case& c : cases) {
    ProcessResult plain = RunProcess(kKrv, With(c.args), env_, fixture_->root);
    EXPECT_EQ(plain.exit_code, 2);
    EXPECT_EQ(plain.err, "krv: authentication command refused\n");
    ProcessResult shown = RunWithTerminalErr(kKrv, With(c.args), env_, fixture_->root);
    EXPECT_EQ(shown.exit_code, 2);
    std::string err = shown.err;
    std::erase(err, '\r');
    EXPECT_EQ(err, "krv: authentication command refused\n" + c.hint);
  }
}

// A slow health wait says on the terminal which service it waits for, how
// long it has waited and its limit; scripts see only the result.
TEST_F(TerminalTest, SlowHealthWaitShowsProgress) {
  // core is still starting for the first two polls.
  Script({{{"compose", {"ps"}}, {"from_call", 3}, {"steps", {{{"stdout", HealthyPs()}}}}},
          {{"compose", {"ps"}}, {"steps", {{{"stdout", PsLine("core", "running", "starting")}}}}}});
  ProcessResult shown = RunWithTerminalErr(kKrv, With({"start"}), env_, fixture_->root);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "Korvane services are healthy.\n");
  std::string err = shown.err;
  std::erase(err, '\r');
  EXPECT_EQ(err,
            "starting services\n"
            "waiting for services to become healthy\n"
            "waiting for core (running/starting): 0s of 300s\n");

  ProcessResult plain = RunProcess(kKrv, With({"start"}), env_, fixture_->root);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Korvane services are healthy.\n");
  EXPECT_EQ(plain.err, "");
}

// Failures with Docker's own words, a typo and a missing docker.
TEST_F(TerminalTest, FailuresExplainThemselvesOnlyOnATerminal) {
  Script({{{"compose", {"build"}},
           {"steps", {{{"stderr", "#5 ERROR: failed to solve: lstat /src/core: no such file\n"}}}},
           {"exit", 17}}});
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string plain;
    std::string hint;
  } cases[] = {
      {With({"start", "--build"}), env_, 1,
       "krv: image build: Docker exited with status 17\n",
       "building images (docker compose build)\n"
       "krv: image build: Docker exited with status 17\n"
       "hint: Docker said: #5 ERROR: failed to solve: lstat /src/core: no such file\n"},
      {With({"stauts"}), env_, 2, "krv: unknown command \"stauts\"\n",
       "krv: unknown command \"stauts\"\nhint: did you mean `krv status`?\n"},
  };
  std::map<std::string, std::string> no_docker = env_;
  no_docker["PATH"] = fixture_->root + "/empty-bin";
  fs::create_directories(fixture_->root + "/empty-bin");
  for (const Case& c : cases) {
    ProcessResult plain = RunProcess(kKrv, c.args, c.env, fixture_->root);
    EXPECT_EQ(plain.exit_code, c.code);
    EXPECT_EQ(plain.err, c.plain);
    ProcessResult shown = RunWithTerminalErr(kKrv, c.args, c.env, fixture_->root);
    EXPECT_EQ(shown.exit_code, c.code);
    std::string err = shown.err;
    std::erase(err, '\r');
    EXPECT_EQ(err, c.hint);
  }
  ProcessResult missing = RunWithTerminalErr(kKrv, With({"start"}), no_docker, fixture_->root);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("hint: docker is not installed or not on PATH"), std::string::npos)
      << missing.err;
}

// Help answers without an installation, for commands and subcommands alike.
TEST_F(TerminalTest, HelpNeedsNoInstallation) {
  const std::string nowhere = fixture_->root + "/nowhere";
  fs::create_directories(nowhere);
  std::map<std::string, std::string> env = env_;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "user", "add", "--help"},
        std::vector<std::string>{"help", "auth", "user", "add"},
        std::vector<std::string>{"auth", "user", "add", "alice", "-h"}}) {
    ProcessResult r = RunProcess(kKrv, args, env, nowhere);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: krv auth user add USERNAME [--role user|admin]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nExample:\n  krv auth user add"), std::string::npos);
  }
  for (const char* group : {"auth", "pi", "setup"}) {
    ProcessResult r = RunProcess(kKrv, {group, "--help"}, env, nowhere);
    EXPECT_EQ(r.exit_code, 0) << group << r.err;
    EXPECT_EQ(r.out.rfind(std::string("Usage: krv ") + group, 0), 0u) << r.out;
  }
  ProcessResult version = RunProcess(kKrv, {"--version"}, env, nowhere);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, RunProcess(kKrv, {"version"}, env, nowhere).out);
}

}  // namespace
}  // namespace krv::e2e
