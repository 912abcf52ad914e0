// End-to-end tests of `krv setup`: the real krv against the fake docker, in a
// project checkout made by the test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/fixtures.h"

namespace krv::e2e {
namespace {

using SetupE2ETest = SetupFixture;
const std::string& kPassword = kSetupPassword;

TEST_F(SetupE2ETest, ConfigureOnlyTwiceWritesOnceAndKeepsSecretsOut) {
  WriteSecrets();
  ProcessResult first = RunProcess(kKrv, Args({"--complete"}), env_, project_ + "/deploy");
  // --complete and --configure-only together are refused before anything runs.
  EXPECT_EQ(first.exit_code, 2);
  EXPECT_EQ(first.err, "krv: --complete and --configure-only cannot be combined\n");
  EXPECT_FALSE(fs::exists(scratch_ + "/docker.log"));

  ProcessResult run = RunProcess(kKrv, Args(), env_, project_ + "/deploy");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Configuration is ready: " + descriptor_ + "\n"), std::string::npos);
  const std::string descriptor = ReadFile(descriptor_);
  const std::string environment = ReadFile(env_file_);
  ASSERT_FALSE(descriptor.empty());
  EXPECT_NE(environment.find("KRV_WORKSPACE_GIT_REMOTE=\"https://git.example.com/ws.git\"\n"),
            std::string::npos);
  // No build, start or operator call in configure-only mode.
  for (const json& call : DockerCalls()) {
    const std::string words = call.dump();
    EXPECT_EQ(words.find("\"build\""), std::string::npos) << words;
    EXPECT_EQ(words.find("\"up\""), std::string::npos) << words;
    EXPECT_EQ(words.find("\"exec\""), std::string::npos) << words;
  }
  EXPECT_NE(DockerCalls().back().dump().find("\"config\",\"--quiet\""), std::string::npos);

  struct stat before {};
  ASSERT_EQ(::stat(env_file_.c_str(), &before), 0);
  ProcessResult again = RunProcess(kKrv, Args(), env_, project_ + "/deploy");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  struct stat after {};
  ASSERT_EQ(::stat(env_file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(descriptor_), descriptor);

  ProcessResult changed =
      RunProcess(kKrv, Args({"--workspace-branch", "dev"}), env_, project_ + "/deploy");
  EXPECT_EQ(changed.exit_code, 2);
  EXPECT_NE(changed.err.find("already exists with different content"), std::string::npos);
  EXPECT_EQ(ReadFile(env_file_), environment);

  for (const ProcessResult* result : {&run, &again, &changed}) {
    for (const std::string secret : {"sk-e2e-secret-991", "pi-e2e-secret-55", "git-e2e-secret-77",
                                     kPassword.c_str()}) {
      EXPECT_EQ(result->out.find(secret), std::string::npos);
      EXPECT_EQ(result->err.find(secret), std::string::npos);
    }
  }
  for (const std::string secret : {"sk-e2e-secret-991", "pi-e2e-secret-55", kPassword.c_str()}) {
    EXPECT_EQ(environment.find(secret), std::string::npos);
    EXPECT_EQ(descriptor.find(secret), std::string::npos);
  }
}

TEST_F(SetupE2ETest, HostileOrUnsupportedInputWritesNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--workspace-branch", "main\nKRV_SECRETS_FILE=/etc/shadow"},
       "krv: workspace repository branch must be printable UTF-8 text of at most 4096 bytes\n"},
      {{"--secrets-file", project_ + "/deploy/../../etc/bundle"},
       "krv: secret file location must be an absolute canonical path\n"},
      {{"--workspace-branch", "-x"}, "krv: workspaceRepository branch is invalid\n"},
      {{"--llm-url", "https://u:p@llm.example"},
       "krv: LLM API endpoint must be an http(s) URL without user information, password, query, "
       "or fragment\n"},
  };
  for (const auto& [extra, message] : cases) {
    ProcessResult r = RunProcess(kKrv, Args(extra), env_, project_);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(fs::exists(project_ + "/deploy/alpha"));
  }
  Script("s390x", json::array());
  ProcessResult arch = RunProcess(kKrv, Args(), env_, project_);
  EXPECT_EQ(arch.exit_code, 2);
  EXPECT_EQ(arch.err, "krv: setup Docker architecture \"s390x\" is not supported\n");
  EXPECT_FALSE(fs::exists(project_ + "/deploy/alpha"));

  Script("x86_64", json::array());
  ProcessResult closed = RunProcess(kKrv, {"setup"}, env_, project_, "");
  EXPECT_EQ(closed.exit_code, 2);
  EXPECT_EQ(closed.err, "krv: setup input ended while waiting for installation id\n");
  EXPECT_EQ(closed.out, "Installation ID [local]: ");

  std::map<std::string, std::string> no_remote = env_;
  no_remote.erase("KRV_SETUP_WORKSPACE_REMOTE");
  ProcessResult missing = RunProcess(kKrv, {"setup", "--non-interactive"}, no_remote, project_);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err,
            "krv: non-interactive setup requires KRV_SETUP_WORKSPACE_REMOTE or its matching setup "
            "flag\n");
}

// The default flow starts the stack with an image build first and runs none
// of the first-time steps; a doctor that fails leaves the containers running
// and says how to look at them.
TEST_F(SetupE2ETest, DefaultSetupBuildsOnStartAndLeavesAFailedStackRunning) {
  WriteSecrets();
  std::string healthy;
  for (const char* service : {"core", "frontend", "qdrant", "embedding"}) {
    healthy += json{{"Service", service}, {"State", "running"}, {"Health", "healthy"}}.dump() + "\n";
  }
  healthy += json{{"Service", "embedding-model-init"}, {"State", "exited"}, {"ExitCode", 0}}.dump() + "\n";
  Script("x86_64", json::array({{{"compose", {"ps"}}, {"steps", {{{"stdout", healthy}}}}}}));
  std::vector<std::string> args = Args();
  args.erase(std::find(args.begin(), args.end(), "--configure-only"));
  ProcessResult r = RunProcess(kKrv, args, env_, project_);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.err,
            "krv: setup doctor reported failed checks; containers were left running for diagnosis: "
            "krv logs core; then run krv status\n");
  std::vector<std::string> verbs;
  for (const json& call : DockerCalls()) {
    const std::vector<std::string> argv = call;
    // Compose calls: the verb follows the project options.
    if (argv.size() < 2 || argv[0] != "compose" || argv[1] != "--project-name") continue;
    std::size_t i = 1;
    while (i + 1 < argv.size() && argv[i].starts_with("-")) i += 2;
    if (i < argv.size()) verbs.push_back(argv[i]);
    for (const char* word : {"catalog-db", "catalog-migrate", "workspace-pull", "pi-test"}) {
      EXPECT_EQ(std::find(argv.begin(), argv.end(), word), argv.end()) << call.dump();
    }
  }
  const auto build = std::find(verbs.begin(), verbs.end(), "build");
  const auto up = std::find(verbs.begin(), verbs.end(), "up");
  ASSERT_NE(build, verbs.end());
  ASSERT_NE(up, verbs.end());
  EXPECT_LT(build, up) << "images are built before the stack starts";
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "build"), 1);
  for (const std::string secret : {"sk-e2e-secret-991", "pi-e2e-secret-55", "git-e2e-secret-77"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
}

TEST_F(SetupE2ETest, KilledWhileDockerChecksTheConfigurationTheNextRunCompletes) {
  WriteSecrets();
  Script("x86_64", json::array({{{"compose", {"config", "--quiet"}},
                                 {"if_absent", "released"},
                                 {"steps", {{{"record_pid", "docker.pid"}}, {{"touch", "held"}}, {{"sleep", 30}}}}}}));
  RunningProcess running = StartProcess(kKrv, Args(), env_, project_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(scratch_ + "/held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(scratch_ + "/held"));
  ASSERT_EQ(::kill(running.pid, SIGKILL), 0);
  ProcessResult killed = WaitProcess(running);
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  ::kill(static_cast<pid_t>(std::stol(ReadFile(scratch_ + "/docker.pid"))), SIGKILL);
  const std::string descriptor = ReadFile(descriptor_);
  const std::string environment = ReadFile(env_file_);
  ASSERT_FALSE(descriptor.empty());
  ASSERT_FALSE(environment.empty());

  std::ofstream(scratch_ + "/released") << "";
  ProcessResult next = RunProcess(kKrv, Args(), env_, project_);
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(ReadFile(descriptor_), descriptor);
  EXPECT_EQ(ReadFile(env_file_), environment);
  for (const auto& entry : fs::directory_iterator(project_ + "/deploy/alpha")) {
    EXPECT_NE(entry.path().filename().string().rfind(".krv-", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace krv::e2e
