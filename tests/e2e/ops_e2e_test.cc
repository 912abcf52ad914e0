// End-to-end tests of the operations commands (workspace requests, container
// removal, session migration, doctor): the real krv against the fake docker.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

const std::string kKrv = std::string(KRV_BINARY_DIR) + "/bin/krv";
const std::string kFakeDockerDir = std::string(KRV_BINARY_DIR) + "/fakedocker/bin";
const std::string kSecret = "sk-fixture-0123456789";  // the fixture's declared secret
const std::string kImage = "sha256:" + std::string(64, 'c');

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json Result(const std::string& status, const std::string& warning = "") {
  json r = {{"schemaVersion", 1},
            {"status", status},
            {"code", "ok"},
            {"workspaceId", "ws-1"},
            {"workspaceRevision", std::string(40, 'a')},
            {"descriptorBlob", "sha256:" + std::string(64, 'b')},
            {"operation", "inspect"},
            {"completedStages", {"load"}}};
  if (!warning.empty()) r["warnings"] = {warning};
  return r;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-ops-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    env_ = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
            {"FAKE_DOCKER_LOG", scratch_ + "/docker.log"},
            {"FAKE_DOCKER_STATE", scratch_},
            {"HOME", scratch_}};
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
  }
  void TearDown() override {
    // End fake docker children left sleeping by a killed krv.
    for (const char* name : {"child.pid"}) {
      std::string pid = ReadFile(scratch_ + "/" + name);
      if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    fs::remove_all(scratch_);
  }

  void Script(const json& rules) {
    std::ofstream(scratch_ + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
  }

  ProcessResult Krv(const std::vector<std::string>& args) {
    return RunProcess(kKrv, args, env_, fixture_->project);
  }

  RunningProcess Start(const std::vector<std::string>& args) {
    return StartProcess(kKrv, args, env_, fixture_->project);
  }

  bool WaitForState(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(scratch_ + "/" + name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<json> DockerLog() {
    std::vector<json> calls;
    std::ifstream in(scratch_ + "/docker.log");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }

  std::vector<std::vector<std::string>> DockerCalls() {
    std::vector<std::vector<std::string>> calls;
    for (const json& line : DockerLog()) calls.push_back(line["argv"].get<std::vector<std::string>>());
    return calls;
  }

  // The installation's control directory (created by the first lifecycle operation).
  std::string ControlDirectory() {
    const fs::path krv = fs::path(fixture_->project) / ".krv";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(krv, ec)) return entry.path().string();
    return "";
  }

  // Every entry of the control directory.
  std::vector<std::string> ControlEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string dir = ControlDirectory();
    if (dir.empty()) return names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Rules that select core's running image.
  static json ImageRules() {
    return json::array({
        {{"compose", {"ps", "-q", "core"}}, {"steps", {{{"stdout", "c0ffee\n"}}}}},
        {{"argv", {"inspect", "--format", "{{.Image}}", "c0ffee"}},
         {"steps", {{{"stdout", kImage + "\n"}}}}},
    });
  }

  static json WithRun(json rules, const json& run_rule) {
    rules.push_back(run_rule);
    return rules;
  }

  std::string scratch_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<InstallationFixture> fixture_;
};

const std::vector<std::string> kInspect = {"workspace", "inspect", "--workspace", "ws-1"};

TEST_F(OpsTest, WorkspaceInspectPinsCoreImageAndRedactsTheResult) {
  Script(WithRun(ImageRules(),
                 {{"compose", {"run"}},
                  {"steps",
                   {{{"read_stdin", true}},
                    {{"copy_last_file", "override.copy"}},
                    {{"stdout", Result("succeeded", "token " + kSecret + " in log").dump()}}}}}));
  std::vector<std::string> args = kInspect;
  args.push_back("--json");
  ProcessResult r = Krv(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(kSecret), std::string::npos);
  json out = json::parse(r.out);
  EXPECT_EQ(out["warnings"][0], "token [REDACTED] in log");
  EXPECT_EQ(out["status"], "succeeded");

  EXPECT_EQ(ReadFile(scratch_ + "/override.copy"),
            "services:\n  core:\n    image: \"" + kImage +
                "\"\n    pull_policy: never\n  workspace-maintenance:\n    image: \"" + kImage +
                "\"\n    pull_policy: never\n");
  auto log = DockerLog();
  ASSERT_EQ(log.size(), 4u);  // ps, inspect, run, removal of the named container
  EXPECT_EQ(log[2]["stdin"], "{\"schemaVersion\":1,\"workspaceId\":\"ws-1\"}\n");
  const auto argv = log[2]["argv"].get<std::vector<std::string>>();
  const std::string project = argv[2];
  EXPECT_EQ(std::vector<std::string>(argv.end() - 8, argv.end()),
            (std::vector<std::string>{"run", "--rm", "--no-deps", "--no-TTY", "--name",
                                      project + "-ws-1-inspect", "workspace-maintenance",
                                      "inspect"}));
  EXPECT_TRUE(ControlEntries().empty());
}

TEST_F(OpsTest, WorkspaceExitCodesFollowTheResult) {
  struct Case {
    json run;
    int exit_code;
    std::string out_part;
    std::string err;
  };
  const Case cases[] = {
      // The container failed but answered validly: its answer stands.
      {json::array({{{"stdout", Result("blocked").dump()}}, {{"exit", 1}}}), 3, "status: blocked\n", ""},
      {json::array({{{"stdout", Result("failed").dump()}}}), 1, "status: failed\n", ""},
      {json::array({{{"stdout", Result("succeeded").dump() + "{}"}}}),
       1,
       "",
       "krv: workspace maintenance returned trailing output\n"},
      {json::array({{{"stderr", "boom " + kSecret + "\n"}}, {{"exit", 2}}}),
       1,
       "",
       "krv: stage=compose-run class=nonzero-exit: boom [REDACTED]: boom [REDACTED]\n"},
  };
  for (const Case& c : cases) {
    Script(WithRun(ImageRules(), {{"compose", {"run"}}, {"steps", c.run}}));
    ProcessResult r = Krv(kInspect);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(ControlEntries().empty());
  }
}

TEST_F(OpsTest, WorkspaceLeavesNoOverrideAtAnyStage) {
  const json stages[] = {
      // Before the container starts: the image cannot be inspected.
      json::array({{{"compose", {"ps", "-q", "core"}}, {"steps", {{{"stdout", "c0ffee\n"}}}}},
                   {{"prefix", {"inspect"}}, {"steps", {{{"stderr", "no such object\n"}}}}, {"exit", 1}}}),
      // Inside the container.
      WithRun(ImageRules(), {{"compose", {"run"}}, {"steps", {{{"stdout", "half"}}}}, {"exit", 137}}),
      // During the clean-up of the named container.
      WithRun(WithRun(ImageRules(),
                      {{"compose", {"run"}}, {"steps", {{{"stdout", Result("succeeded").dump()}}}}}),
              {{"prefix", {"container", "rm"}}, {"exit", 1}}),
  };
  for (const json& rules : stages) {
    Script(rules);
    ProcessResult r = Krv(kInspect);
    EXPECT_NE(r.exit_code, 2) << r.err;
    EXPECT_TRUE(ControlEntries().empty()) << rules.dump();
  }
}

TEST_F(OpsTest, WorkspaceRefusesWhileTheLifecycleLockIsHeld) {
  Script(WithRun(ImageRules(), {{"compose", {"run"}}, {"steps", {{{"stdout", Result("succeeded").dump()}}}}}));
  ASSERT_EQ(Krv(kInspect).exit_code, 0);  // creates the control directory
  const std::string owner = ControlDirectory() + "/lifecycle.lock.owner.json";
  std::ofstream(owner) << "{\"token\":\"0123\",\"pid\":1}\n";
  fs::remove(scratch_ + "/docker.log");
  ProcessResult r = Krv(kInspect);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "krv: another lifecycle operation is already running for this installation\n");
  EXPECT_TRUE(DockerCalls().empty());
  EXPECT_EQ(ReadFile(owner), "{\"token\":\"0123\",\"pid\":1}\n");
}

TEST_F(OpsTest, WorkspaceInterruptStopsTheContainerAndCleansUp) {
  Script(WithRun(ImageRules(),
                 {{"compose", {"run"}},
                  {"steps",
                   {{{"on_sigint", {{"exit", 130}, {"touch", "child-interrupted"}}}},
                    {{"touch", "in-run"}},
                    {{"sleep", 30}}}}}));
  RunningProcess bg = Start(kInspect);
  ASSERT_TRUE(WaitForState("in-run"));
  ASSERT_EQ(::kill(bg.pid, SIGINT), 0);
  ProcessResult r = WaitProcess(bg);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(fs::exists(scratch_ + "/child-interrupted"));
  EXPECT_TRUE(ControlEntries().empty());
  // The named container was removed after the interrupted run.
  auto calls = DockerCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()[0], "container");
}

TEST_F(OpsTest, WorkspaceKilledMidRunIsRecoverable) {
  Script(WithRun(WithRun(ImageRules(),
                         {{"compose", {"run"}},
                          {"if_absent", "second"},
                          {"steps", {{{"record_pid", "child.pid"}}, {{"touch", "in-run"}}, {{"sleep", 30}}}}}),
                 {{"compose", {"run"}}, {"steps", {{{"stdout", Result("succeeded").dump()}}}}}));
  RunningProcess bg = Start(kInspect);
  ASSERT_TRUE(WaitForState("in-run"));
  ASSERT_EQ(::kill(bg.pid, SIGKILL), 0);
  WaitProcess(bg);
  ::kill(static_cast<pid_t>(std::stol(ReadFile(scratch_ + "/child.pid"))), SIGKILL);

  // The killed request left its lock and its override; nothing half-written.
  auto left = ControlEntries();
  ASSERT_EQ(left.size(), 2u);
  std::string override_dir;
  for (const auto& name : left) {
    if (name.rfind("workspace-maintenance-", 0) == 0) override_dir = name;
  }
  ASSERT_FALSE(override_dir.empty());
  EXPECT_NE(ReadFile(ControlDirectory() + "/" + override_dir + "/override.yaml").find(kImage),
            std::string::npos);

  // The next request refuses until the operator clears the lock.
  std::ofstream(scratch_ + "/second");
  EXPECT_EQ(Krv(kInspect).exit_code, 1);
  fs::remove(ControlDirectory() + "/lifecycle.lock.owner.json");
  ProcessResult r = Krv(kInspect);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ControlEntries().empty());
}

TEST_F(OpsTest, WorkspacePullAndTest) {
  struct Case {
    std::vector<std::string> args;
    json steps;
    int rc;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"pull"}, {{{"stdout", R"({"ready":true,"status":"pulled","x":1})"}}}, 0, 0, "workspace pull: pulled\n", ""},
      {{"test"}, {{{"stdout", R"({"ready":false,"status":""})"}}}, 0, 1, "workspace test: failed\n", ""},
      {{"pull"}, {{{"stdout", R"({"ready":true,"status":")" + kSecret + R"("})"}}}, 0, 0,
       "workspace pull: [REDACTED]\n", ""},
      {{"pull", "--json"}, {{{"stdout", R"({"ready":true,"status":")" + kSecret + "\"}\n"}}}, 0, 0,
       "{\"ready\":true,\"status\":\"[REDACTED]\"}\n", ""},
      {{"test"}, {{{"stdout", R"({"ready":true})"}}}, 0, 1, "", "krv: workspace operator returned invalid JSON\n"},
      {{"test"}, json::array({{{"stdout", "partial"}}, {{"stderr", "password=" + kSecret + "\n"}}}), 5, 5, "partial",
       "password=[REDACTED]\n"},
      {{"pull", "--json", "--json"}, json::array(), 0, 2, "", "krv: workspace pull/test accepts only --json\n"},
  };
  for (const Case& c : cases) {
    Script(json::array({{{"compose", {"exec", "-T", "core", "node", "dist/operator-command.js"}},
                         {"steps", c.steps},
                         {"exit", c.rc}}}));
    std::vector<std::string> args = {"workspace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Krv(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto calls = DockerCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].back(), "workspace-pull");
}

TEST_F(OpsTest, WorkspaceUsageErrorsAndDocumentCommands) {
  ProcessResult missing = Krv({"workspace", "inspect"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "krv: --workspace is required\n");
  // The document commands are not operator requests.
  ProcessResult prepare = Krv({"workspace", "prepare"});
  EXPECT_EQ(prepare.exit_code, 2);
  EXPECT_EQ(prepare.err.find("--workspace"), std::string::npos);
  EXPECT_TRUE(DockerCalls().empty());
}

}  // namespace
}  // namespace krv::e2e
