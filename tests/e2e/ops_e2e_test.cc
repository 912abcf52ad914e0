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

// Every test that feeds this string through the fake docker expects krv to print [REDACTED] in its
// place.
const std::string kSecret = "sk-fixture-0123456789";  // the fixture's declared secret
// A digest-shaped image id. ImageRules reports it as core's running image, and the override pins
// services to it.
const std::string kImage = "sha256:" + std::string(64, 'c');

// A workspace maintenance result that krv accepts. Only the status and an optional single warning
// vary; the other fields are fixed.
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
    // mkdtemp replaces the X's in place; canonical then gives the resolved path that the scratch
    // files are named by.
    char tmpl[] = "/tmp/krv-ops-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    // The fake docker reads its script from, and writes docker.log and its state files into, this
    // scratch directory, which is separate from the installation fixture.
    env_ = FakeDockerEnv(scratch_);
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
  }
  // A killed krv can leave a fake docker child sleeping. A recorded pid is killed before the
  // scratch directory goes, so no stray process outlives the test.
  void TearDown() override {
    // End fake docker children left sleeping by a killed krv.
    for (const char* name : {"child.pid"}) {
      std::string pid = ReadFile(scratch_ + "/" + name);
      if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    fs::remove_all(scratch_);
  }

  void Script(const json& rules) {
    // Each call replaces the whole script, so rules never carry over from an earlier case in the
    // same test.
    std::ofstream(scratch_ + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
  }

  ProcessResult Krv(const std::vector<std::string>& args) {
    return RunProcess(kKrv, args, env_, fixture_->project);
  }

  RunningProcess Start(const std::vector<std::string>& args) {
    return StartProcess(kKrv, args, env_, fixture_->project);
  }

  // Polls for a file the fake docker touches: 500 tries at 20 ms, about ten seconds, before giving
  // up.
  bool WaitForState(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(scratch_ + "/" + name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<json> DockerLog() {
    std::vector<json> calls;
    // A missing log opens as a failed stream and yields no calls; a malformed line makes
    // json::parse throw.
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
    // The control directory is the first entry found under project/.krv. It is empty when .krv is
    // missing or has no entries, since the error_code suppresses the throw.
    const fs::path krv = fs::path(fixture_->project) / ".krv";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(krv, ec)) return entry.path().string();
    return "";
  }

  // Every entry of the control directory.
  std::vector<std::string> ControlEntries() {
    // Empty both when nothing is left and before any lifecycle operation created the directory.
    // The tests read empty() as "no lock owner file and no override left behind".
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
    // krv resolves core's image in two calls. compose ps -q core answers a container id, and
    // docker inspect of that id (matched on its whole argument list) answers kImage.
    return json::array({
        {{"compose", {"ps", "-q", "core"}}, {"steps", {{{"stdout", "c0ffee\n"}}}}},
        {{"argv", {"inspect", "--format", "{{.Image}}", "c0ffee"}},
         {"steps", {{{"stdout", kImage + "\n"}}}}},
    });
  }

  static json WithRun(json rules, const json& run_rule) {
    // rules is taken by value, so the run rule lands after the caller's rules without changing the
    // caller's array.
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
  // The secret must be absent anywhere in stdout, not only in the warning.
  EXPECT_EQ(r.out.find(kSecret), std::string::npos);
  json out = json::parse(r.out);
  EXPECT_EQ(out["warnings"][0], "token [REDACTED] in log");
  EXPECT_EQ(out["status"], "succeeded");

  // Both core and workspace-maintenance are pinned to the digest with pull_policy never, so the
  // maintenance run uses the image core is running.
  EXPECT_EQ(ReadFile(scratch_ + "/override.copy"),
            "services:\n  core:\n    image: \"" + kImage +
                "\"\n    pull_policy: never\n  workspace-maintenance:\n    image: \"" + kImage +
                "\"\n    pull_policy: never\n");
  auto log = DockerLog();
  ASSERT_EQ(log.size(), 4u);  // ps, inspect, run, removal of the named container
  // The request on stdin is compact JSON with schemaVersion 1 and the workspace id, ending in a
  // newline.
  EXPECT_EQ(log[2]["stdin"], "{\"schemaVersion\":1,\"workspaceId\":\"ws-1\"}\n");
  const auto argv = log[2]["argv"].get<std::vector<std::string>>();
  // The logged argv is "compose --project-name <name> ...", so index 2 is the project name.
  const std::string project = argv[2];
  // The container is named from the project, workspace id and operation, for example
  // "<project>-ws-1-inspect"; the fourth logged call removes that name.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 8, argv.end()),
            (std::vector<std::string>{"run", "--rm", "--no-deps", "--no-TTY", "--name",
                                      project + "-ws-1-inspect", "workspace-maintenance",
                                      "inspect"}));
  // No entry is left: the lock owner file and the override directory are both gone.
  EXPECT_TRUE(ControlEntries().empty());
}

TEST_F(OpsTest, WorkspaceExitCodesFollowTheResult) {
  struct Case {
    json run;
    int exit_code;
    std::string out_part;
    std::string err;
  };
  // A valid answer decides the exit code even when the container fails: blocked gives 3, failed
  // gives 1. Bytes after the JSON are rejected. A stderr-only failure is reported with stage and
  // class, and the secret is redacted in both echoes.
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
    // An empty out_part is always found, so those cases do not constrain stdout.
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(ControlEntries().empty());
  }
}

TEST_F(OpsTest, WorkspaceLeavesNoOverrideAtAnyStage) {
  // Failures before, inside and after the container run. None may be reported as a usage error
  // (exit 2), and none may leave an override or a lock.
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
    // The exact failure code is not pinned, only that it is not exit 2.
    EXPECT_NE(r.exit_code, 2) << r.err;
    EXPECT_TRUE(ControlEntries().empty()) << rules.dump();
  }
}

TEST_F(OpsTest, WorkspaceRefusesWhileTheLifecycleLockIsHeld) {
  Script(WithRun(ImageRules(), {{"compose", {"run"}}, {"steps", {{{"stdout", Result("succeeded").dump()}}}}}));
  ASSERT_EQ(Krv(kInspect).exit_code, 0);  // creates the control directory
  const std::string owner = ControlDirectory() + "/lifecycle.lock.owner.json";
  // pid 1 always runs, so the owner looks like a live holder rather than a dead one.
  std::ofstream(owner) << "{\"token\":\"0123\",\"pid\":1}\n";
  // Removing the log means DockerCalls below sees only the refused run.
  fs::remove(scratch_ + "/docker.log");
  ProcessResult r = Krv(kInspect);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "krv: another lifecycle operation is already running for this installation\n");
  EXPECT_TRUE(DockerCalls().empty());
  // The refusal leaves the other holder's owner file byte for byte.
  EXPECT_EQ(ReadFile(owner), "{\"token\":\"0123\",\"pid\":1}\n");
}

TEST_F(OpsTest, WorkspaceInterruptStopsTheContainerAndCleansUp) {
  // The fake run installs a SIGINT handler that touches a marker and exits 130, signals it has
  // started, then sleeps long enough to be interrupted.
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
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  // The marker proves the child saw the interrupt, not only krv.
  EXPECT_TRUE(fs::exists(scratch_ + "/child-interrupted"));
  EXPECT_TRUE(ControlEntries().empty());
  // The named container was removed after the interrupted run.
  auto calls = DockerCalls();
  ASSERT_FALSE(calls.empty());
  // Even after the interrupt, the last Docker call is the container removal.
  EXPECT_EQ(calls.back()[0], "container");
}

TEST_F(OpsTest, WorkspaceKilledMidRunIsRecoverable) {
  // The sleeping rule applies only while "second" is absent; once that file exists, runs fall
  // through to the succeeding rule.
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
  // Exactly two entries remain: the lock owner file and a workspace-maintenance-* override
  // directory.
  ASSERT_EQ(left.size(), 2u);
  std::string override_dir;
  for (const auto& name : left) {
    // rfind with position 0 is a prefix test.
    if (name.rfind("workspace-maintenance-", 0) == 0) override_dir = name;
  }
  ASSERT_FALSE(override_dir.empty());
  EXPECT_NE(ReadFile(ControlDirectory() + "/" + override_dir + "/override.yaml").find(kImage),
            std::string::npos);

  // The next request refuses until the operator clears the lock.
  std::ofstream(scratch_ + "/second");
  // The dead holder's owner file still refuses the request with exit 1.
  EXPECT_EQ(Krv(kInspect).exit_code, 1);
  fs::remove(ControlDirectory() + "/lifecycle.lock.owner.json");
  ProcessResult r = Krv(kInspect);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // After the owner file is removed by hand, the next request succeeds and also leaves the stale
  // override directory gone.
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
  // rc is the fake operator's exit code and exit_code is krv's. The cases cover an extra field
  // being ignored, an empty status printed as failed, a redacted status in text and in --json, a
  // ready answer without status rejected, an operator failure passed through with its exit code
  // and redacted stderr, and a repeated --json refused before Docker is called.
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
  // The log accumulates across all cases, so calls[0] is the first case's pull; the operator
  // subcommand is its last argument.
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
  // Neither usage error reached Docker.
  EXPECT_TRUE(DockerCalls().empty());
}

// A server installation whose preserved directories exist.
class ServerOpsE2E : public OpsTest {
 protected:
  // The server profile with its four preserved roots set in the env file, each directory created
  // first, then the fixture written.
  void SetUp() override {
    OpsTest::SetUp();
    fixture_->descriptor["profile"] = "server";
    for (const char* key : {"KRV_DATA_ROOT", "KRV_PI_STATE_ROOT", "KRV_WORKSPACE_REGISTRY_ROOT",
                            "KRV_BACKUP_ROOT"}) {
      const std::string dir = fixture_->root + "/" + key;
      fs::create_directories(dir);
      fixture_->env[key] = dir;
    }
    ASSERT_TRUE(fixture_->Write());
  }

  // One line of compose ps JSON output, named p-<service>-1 and stopped unless another state is
  // given.
  static std::string Container(const std::string& id, const std::string& service,
                               const std::string& state = "exited") {
    return json{{"ID", id}, {"Name", "p-" + service + "-1"}, {"Service", service}, {"State", state}}
               .dump() +
           "\n";
  }

  // True when any logged call starts with rm, which is how container removal shows in the log.
  bool Removed() {
    for (const auto& call : DockerCalls()) {
      if (call[0] == "rm") return true;
    }
    return false;
  }
};

TEST_F(ServerOpsE2E, RemoveDisplaysThenRemovesTheConfirmedContainers) {
  const std::string listing = Container("c1", "core") + Container("f1", "frontend");
  // The listing holds both containers until the rm rule touches "removed"; after that compose ps
  // lists nothing.
  Script(json::array({
      {{"compose", {"ps"}}, {"if_absent", "removed"}, {"steps", {{{"stdout", listing}}}}},
      {{"compose", {"ps"}}, {"steps", {{{"stdout", ""}}}}},
      {{"prefix", {"rm"}}, {"steps", {{{"touch", "removed"}}}}},
  }));
  ProcessResult display = Krv({"remove"});
  EXPECT_EQ(display.exit_code, 2);
  const std::string header_end = ":\n  service=core name=p-core-1 id=c1 state=exited\n"
                                 "  service=frontend name=p-frontend-1 id=f1 state=exited\n";
  EXPECT_NE(display.out.find(header_end), std::string::npos) << display.out;
  // Without --yes the run only displays the targets and exits 2, naming the IDs in listing order.
  EXPECT_EQ(display.err, "krv: inspect the exact targets above, then re-run with remove --yes c1 f1\n");
  EXPECT_FALSE(Removed());

  // The IDs are confirmed in a different order from the listing.
  ProcessResult removed = Krv({"remove", "--yes", "f1", "c1"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find("Removed 2 stopped app containers; verified 5 preserved paths.\n"),
            std::string::npos);
  auto calls = DockerCalls();
  ASSERT_GE(calls.size(), 3u);
  // rm gets the IDs in listing order; it is the second-to-last call because a ps after removal
  // follows it.
  EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"rm", "c1", "f1"}));
}

TEST_F(ServerOpsE2E, RemoveRefusesAChangedListing) {
  Script(json::array({
      {{"compose", {"ps"}}, {"if_absent", "changed"}, {"steps", {{{"stdout", Container("c1", "core")}}}}},
      {{"compose", {"ps"}}, {"steps", {{{"stdout", "[" + Container("c2", "core") + "]"}}}}},
  }));
  ASSERT_EQ(Krv({"remove"}).exit_code, 2);
  std::ofstream(scratch_ + "/changed");
  ProcessResult r = Krv({"remove", "--yes", "c1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "krv: server operation refused in the current state: confirmed container IDs "
                   "differ from current targets\n");
  EXPECT_NE(r.out.find("id=c2"), std::string::npos);
  EXPECT_FALSE(Removed());
}

TEST_F(ServerOpsE2E, RemoveRefusalsAndFailures) {
  Script(json::array({{{"compose", {"ps"}}, {"steps", {{{"stdout", Container("c1", "core", "running")}}}}}}));
  ProcessResult running = Krv({"remove", "--yes", "c1"});
  EXPECT_EQ(running.exit_code, 2);
  EXPECT_EQ(running.err, "krv: server operation refused in the current state: core is not stopped\n");
  EXPECT_NE(running.out.find("state=running"), std::string::npos);

  ProcessResult usage = Krv({"remove", "--yes"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "krv: remove requires either no arguments or --yes followed by every "
                       "displayed container ID\n");

  // A PATH with no docker makes the inspection fail as unavailable with exit 1, before anything is
  // removed.
  env_["PATH"] = scratch_ + "/empty-path";
  ProcessResult missing = Krv({"remove"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("krv: stage=container-inspection class=unavailable: ", 0), 0u)
      << missing.err;
  EXPECT_FALSE(Removed());
}

TEST_F(ServerOpsE2E, SessionMigration) {
  // The first config rendering (call 1) gives session-migrate a build section. Later renderings
  // copy the override and show session-migrate on core's image.
  const json rendered = {{"services",
                          {{"core", {{"image", "korvane/core:7"}}},
                           {"session-migrate", {{"build", {{"context", "."}}}}}}}};
  const json verified = {{"services",
                          {{"core", {{"image", "korvane/core:7"}}},
                           {"session-migrate", {{"image", "korvane/core:7"}}}}}};
  auto rules = [&](const json& run_steps) {
    return json::array({
        {{"compose", {"ps"}}, {"steps", {{{"stdout", Container("c1", "core")}}}}},
        {{"compose", {"--profile", "session-migrate", "config"}}, {"call", 1},
         {"steps", {{{"stdout", rendered.dump()}}}}},
        {{"compose", {"--profile", "session-migrate", "config"}},
         {"steps", {{{"copy_last_file", "override.copy"}}, {{"stdout", verified.dump()}}}}},
        {{"compose", {"--profile", "session-migrate", "run"}}, {"steps", run_steps}},
    });
  };
  Script(rules(json::array({{{"stdout", R"({"applied":["m1 )" + kSecret + R"("],"drifted":[],"pending":[]})"}}})));
  ProcessResult ok = Krv({"sessions", "migrate", "--yes"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"applied\":[\"m1 [REDACTED]\"],\"drifted\":[],\"pending\":[]}\n");
  // The override resets the inherited build with Compose's !reset tag and pins session-migrate to
  // core's image.
  EXPECT_EQ(ReadFile(scratch_ + "/override.copy"),
            "services:\n  session-migrate:\n    build: !reset null\n    image: \"korvane/core:7\"\n");
  EXPECT_TRUE(ControlEntries().empty());

  // A fresh scratch directory restarts the fake docker's per-rule call counts and log, so the call
  // 1 rule applies again.
  fs::remove_all(scratch_);
  fs::create_directories(scratch_);
  Script(rules(json::array({{{"stdout", R"({"applied":[],"drifted":[],"pending":["x"]})"}}})));
  ProcessResult pending = Krv({"sessions", "migrate", "--yes"});
  // Pending migrations mean the run did not finish cleanly, which is refused with exit 2, and the
  // override is still removed.
  EXPECT_EQ(pending.exit_code, 2);
  EXPECT_EQ(pending.err, "krv: server operation refused in the current state: session migration did "
                         "not finish cleanly\n");
  EXPECT_TRUE(ControlEntries().empty());

  // An interrupt stops the migrator; the override is still removed.
  fs::remove_all(scratch_);
  fs::create_directories(scratch_);
  Script(rules(json::array({{{"on_sigint", {{"exit", 130}}}}, {{"touch", "in-run"}}, {{"sleep", 30}}})));
  RunningProcess bg = Start({"sessions", "migrate", "--yes"});
  ASSERT_TRUE(WaitForState("in-run"));
  ASSERT_EQ(::kill(bg.pid, SIGINT), 0);
  ProcessResult interrupted = WaitProcess(bg);
  EXPECT_EQ(interrupted.exit_code, 128 + SIGINT) << interrupted.err;
  EXPECT_TRUE(ControlEntries().empty());

  ProcessResult usage = Krv({"sessions", "migrate"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "krv: sessions migrate requires --yes\n");
}

// A healthy stack as Compose prints it, one object per line.
std::string HealthyPs() {
  // Four running, healthy services plus an init service that exited 0, one JSON object per line.
  std::string text;
  for (const char* service : {"core", "frontend", "qdrant", "embedding"}) {
    text += json{{"Service", service}, {"State", "running"}, {"Health", "healthy"}}.dump() + "\n";
  }
  return text + json{{"Service", "embedding-model-init"}, {"State", "exited"}, {"ExitCode", 0}}.dump() + "\n";
}

class DoctorE2E : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // The env file is restricted to owner read/write and the installation generated before each
    // doctor run; the ordered test expects every check except authentication and pi to pass after
    // this.
    ASSERT_EQ(::chmod(fixture_->env_file.c_str(), 0600), 0);
    ProcessResult generated = Krv({"installation", "generate"});
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
  }

  static json HealthyRules() {
    // Eight named volumes are declared in the rendered configuration.
    json volumes = json::object();
    for (const char* name : {"settings", "pi-state", "workspace-registry", "workspace-secrets",
                             "sessions", "qdrant-data", "embedding-models", "auth-state"}) {
      volumes[name] = json::object();
    }
    return json::array({
        {{"argv", {"version", "--format", "{{.Client.Version}}"}}, {"steps", {{{"stdout", "27.0.1\n"}}}}},
        {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29.0\n"}}}}},
        {{"compose", {"config", "--format", "json"}},
         {"steps", {{{"stdout", json{{"volumes", volumes}}.dump()}}}}},
        {{"compose", {"ps"}}, {"steps", {{{"stdout", HealthyPs()}}}}},
        {{"compose", {"exec", "-T", "core", "node", "dist/operator-command.js", "workflow-doctor"}},
         {"steps", {{{"stdout", R"({"ready":true,"workspaces":1})"}}}}},
    });
  }
};

TEST_F(DoctorE2E, ReportsInOrderAndOnlyReads) {
  Script(HealthyRules());
  ProcessResult r = Krv({"doctor", "--json"});
  json report = json::parse(r.out);
  std::vector<std::string> names;
  // The names are kept in report order, so the comparison pins the check order.
  for (const json& check : report["checks"]) names.push_back(check["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"descriptor", "model-projection", "files", "docker",
                                             "compose", "configuration", "authentication",
                                             "services", "core-http", "frontend-http",
                                             "workspace-registry", "workflow", "pi"}));
  for (const json& check : report["checks"]) {
    // The authentication and pi statuses are not pinned.
    if (check["name"] != "authentication" && check["name"] != "pi") {
      EXPECT_EQ(check["status"], "passed") << check.dump();
    }
  }
  // Only listings, renderings, versions and read-only probes inside core.
  for (const auto& argv : DockerCalls()) {
    std::vector<std::string> words = argv;
    if (argv[0] == "compose" && argv.size() > 1 && argv[1] == "--project-name") {
      std::size_t i = 1;
      while (i + 1 < argv.size() && argv[i].rfind("-", 0) == 0 && argv[i] != "exec") i += 2;
      words.assign(argv.begin() + static_cast<long>(i), argv.end());
    }
    const std::string& verb = words[0] == "compose" ? words[1] : words[0];
    EXPECT_TRUE(verb == "version" || verb == "config" || verb == "ps" || verb == "exec") << verb;
    if (verb == "exec") {
      // For exec, words are "exec -T <service> <tool> ...", so index 3 is the program run inside
      // the container.
      const std::string tool = words[3];
      // HTTP probes, the workflow doctor, the authentication diagnostics and
      // the Pi doctor's read-only probes.
      EXPECT_TRUE(tool == "curl" || tool == "wget" || tool == "node" || tool == "pi" ||
                  tool == "sh")
          << tool;
      if (tool == "node") {
        // node may only run an inline -e probe, the workflow doctor or the authentication
        // diagnostic command.
        EXPECT_TRUE(words[4] == "-e" || words.back() == "workflow-doctor" ||
                    words[4] == "dist/auth/diagnostic-command.js")
            << words.back();
      }
    }
  }
}

TEST_F(DoctorE2E, FailuresStayValidJSONAndRedacted) {
  // The Docker version check fails with control characters and the secret on stderr. The report
  // must still parse as JSON and hide the secret.
  Script(json::array({{{"argv", {"version", "--format", "{{.Client.Version}}"}},
                       {"steps", {{{"stderr", "daemon \x01\x1b[2J down: " + kSecret + "\n"}}}},
                       {"exit", 1}}}));
  ProcessResult r = Krv({"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find(kSecret), std::string::npos);
  json report = json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  // Index 3 is the docker check in report order, and the compose check at index 4 is reported as
  // depending on it.
  EXPECT_EQ(report["checks"][3]["status"], "failed");
  EXPECT_NE(report["checks"][3]["detail"].get<std::string>().find("Docker Engine failed (exit 1): "),
            std::string::npos);
  EXPECT_EQ(report["checks"][4]["detail"], "Docker Engine is unavailable");

  env_["PATH"] = scratch_ + "/empty-path";
  ProcessResult missing = Krv({"doctor"});
  EXPECT_EQ(missing.exit_code, 1);
  // With docker absent from PATH, the failure is reported as exit 127, the conventional code for a
  // command that cannot be found. The human report uses "name: status - detail" lines.
  EXPECT_NE(missing.out.find("docker: failed - Docker Engine failed (exit 127)"), std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find("pi: skipped - core is unavailable\n"), std::string::npos);

  ProcessResult usage = Krv({"doctor", "--json", "extra"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "krv: doctor accepts only --json\n");
}

}  // namespace
}  // namespace krv::e2e
