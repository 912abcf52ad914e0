#pragma once

// Fixtures and fake docker scripts shared by the end-to-end programs: an
// installation with volumes for backup and restore, a running installation
// whose fake docker remembers stops, starts and the admission gate, a run held
// at a Docker call, and a Pi core answering every probe.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backuparchive/testing/archive_builder.h"
#include "config/installation.h"
#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

extern const std::vector<std::string> kVolumes;

void Shell(const std::string& command);

// The standard output of a shell command.
std::string Capture(const std::string& command);

// A volume stream's entries as GNU tar lists them: types, modes, owners,
// sizes, times and names. The import receives a stream krv writes itself
// from the checked entries, so it matches the export entry for entry, not
// byte for byte.
std::string Listing(const std::string& tar_path);

// The order of the steps that matter in the fake docker's log: the
// operator's gate and session verbs, stop and start, and volume exports and
// imports (a run of them counted once).
std::vector<std::string> LoggedSteps(const std::string& log_path);

// Hand-made archives: the members of an archive, in order, to be written
// again stored (backuparchive::testing::BuildZip), the one named name, a
// manifest's entry for path, and the manifest's digest of data.
using backuparchive::testing::TestMember;
std::vector<TestMember> Members(const std::string& path);
TestMember& Member(std::vector<TestMember>& members, const std::string& name);
json& ManifestEntry(json& manifest, const std::string& path);
std::string Digest(const std::string& data);

// A running installation: every service healthy, admissions open, sessions finished.
json RunningRules();

// A running installation whose fake docker remembers what krv did to it: the
// services stopped or started, core's admission gate closed or open.
json StatefulRules();

// One Docker step a run is held at, by the fake docker's matcher and call.
struct HeldStep {
  const char* name;
  const char* command;  // backup or restore
  json matcher;
  int call;
  bool committed;  // a restore held here has already committed
  bool published;  // a backup held here has already published its archive
};

// The fake docker's matcher of a volume export.
json Export(const std::string& volume);

// A rule holding the call matched by matcher ({kind, words}) and counted
// call: the fake docker records its pid in "held.pid", touches "held" and
// sleeps for a minute.
json HoldAt(const json& matcher, int call);

// Whether the process whose pid the fake docker recorded in pid_file still
// runs (a zombie awaiting its reaper counts as ended).
bool RecordedProcessRuns(const std::string& pid_file);

// Waits up to 15 s for path to exist.
bool WaitForFile(const std::string& path);

// An installation with a stopped fake docker whose volumes are tar files in
// its state directory, authentication configured and a Git project.
class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    state_ = fixture_->root + "/docker";
    ASSERT_TRUE(InstallationFixture::MakeDirectories(state_));
    env_ = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
            {"FAKE_DOCKER_LOG", fixture_->root + "/docker.log"},
            {"FAKE_DOCKER_STATE", state_},
            {"HOME", fixture_->root}};
    const std::string password = fixture_->root + "/password";
    std::ofstream(password) << "a long enough fixture password 42\n";
    ::chmod(password.c_str(), 0600);
    ProcessResult configured = Krv({"auth", "configure", "--mode", "local", "--public-url",
                                    "https://korvane.example", "--admin-user", "admin",
                                    "--password-file", password});
    ASSERT_EQ(configured.exit_code, 0) << configured.err;
    Shell("cd " + fixture_->project + " && git init -q . && git -c user.name=t -c user.email=t@e " +
          "commit -q --allow-empty -m init");
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    project_ = loaded->ProjectName();
    control_ = loaded->ControlDirectory();
    // Volume contents: files with dot names, zeros, and an empty volume.
    for (const std::string& v : kVolumes) {
      const std::string dir = fixture_->root + "/vol/" + v;
      ASSERT_TRUE(InstallationFixture::MakeDirectories(dir));
      if (v == "settings") {
        Shell("cd " + dir + " && mkdir -p sub && echo hello > sub/a.txt && echo x > .hidden");
      } else if (v == "sessions") {
        Shell("head -c 3000000 /dev/zero > " + dir + "/zeros.bin");
      } else if (v != "workspace-registry") {
        Shell("echo " + v + " > " + dir + "/data");
      }
      Shell("tar --numeric-owner -C " + dir + " -cf " + VolumePath(v) + " .");
      original_[v] = Listing(VolumePath(v));
    }
  }

  std::string VolumePath(const std::string& logical) { return state_ + "/vol-" + logical + ".tar"; }

  json Rules(const json& extra = json::array()) {
    json volumes = json::object();
    json inspect = json::array();
    json rules = extra;
    for (const std::string& v : kVolumes) {
      volumes[v] = {{"name", "kv_" + v}};
      inspect.push_back({{"Name", "kv_" + v},
                         {"Driver", "local"},
                         {"Labels", {{"com.docker.compose.project", project_}}}});
      rules.push_back({{"prefix", {"run", "--rm", "--network", "none", "--mount",
                                   "type=volume,src=kv_" + v + ",dst=/source,readonly"}},
                       {"steps", {{{"stdout_file", "vol-" + v + ".tar"}}}}});
      rules.push_back({{"prefix", {"run", "--rm", "--interactive", "--network", "none", "--mount",
                                   "type=volume,src=kv_" + v + ",dst=/target"}},
                       {"steps", {{{"stdin_to_file", "vol-" + v + ".tar"}}}}});
    }
    json config = {{"services", {{"core", {{"image", "korvane/core:1"}}}, {"frontend", {{"image", "korvane/frontend:1"}}}}},
                   {"volumes", volumes}};
    const std::string integrity =
        R"({"ready":true,"state":"uninitialized","workspaces":0,"fingerprint":"sha256:)" +
        std::string(64, 'e') + "\"}";
    for (const json& r : json::array({
             {{"compose", {"config", "--format", "json"}}, {"steps", {{{"stdout", config.dump()}}}}},
             {{"prefix", {"volume", "inspect"}}, {"steps", {{{"stdout", inspect.dump()}}}}},
             {{"compose", {"images"}}, {"steps", {{{"stdout", "[]"}}}}},
             // No container: Compose prints nothing at all.
             {{"compose", {"ps"}}, {"steps", {{{"stdout", ""}}}}},
             {{"compose", {"run", "--rm", "--no-deps", "--no-TTY", "--name"}},
              {"steps", {{{"stdout", R"({"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"ready"}]})"}}}}},
             {{"compose", {"run", "--rm", "--no-deps", "--no-TTY", "core", "pi"}},
              {"steps", {{{"stdout", "0.9.1\n"}}}}},
             {{"compose", {"run", "--rm", "--no-deps", "--no-TTY", "core", "node"}},
              {"steps", {{{"stdout", integrity}}}}},
         })) {
      rules.push_back(r);
    }
    return rules;
  }

  void Script(const json& rules) {
    std::ofstream(fixture_->root + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = fixture_->root + "/script.json";
  }

  ProcessResult Krv(std::vector<std::string> args) {
    args.insert(args.begin(), {"--installation", fixture_->descriptor_path});
    return RunProcess(kKrv, args, env_, fixture_->root);
  }

  std::vector<std::string> ControlEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(control_, ec)) names.push_back(e.path().filename());
    return names;
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> original_;
  std::string state_;
  std::string project_;
  std::string control_;
};

// A running installation with an archive of it, then changed; runs of krv are
// held at one Docker call of the fake docker.
class HeldRunFixture : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    ASSERT_EQ(::chmod(fixture_->env_file.c_str(), 0600), 0);
    Script(Rules(StatefulRules()));
    archive_ = fixture_->root + "/archive.zip";
    ProcessResult made = Krv({"backup", "--output", archive_});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    archived_env_ = ReadFile(fixture_->env_file);
    std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
    changed_env_ = ReadFile(fixture_->env_file);
    Shell("mkdir -p " + fixture_->root + "/vol-changed && echo changed > " + fixture_->root +
          "/vol-changed/new.txt");
    Shell("tar --numeric-owner -C " + fixture_->root + "/vol-changed -cf " +
          VolumePath("settings") + " .");
    changed_volume_ = ReadFile(VolumePath("settings"));
    // The import receives the stream krv writes from the checked entries, not
    // the exported bytes: volumes are compared by their listing.
    changed_tar_ = fixture_->root + "/changed-settings.tar";
    std::ofstream(changed_tar_, std::ios::binary) << changed_volume_;
  }

  // Starts krv held by the fake docker at step; returns once it is held.
  RunningProcess StartHeld(const HeldStep& step, const std::vector<std::string>& args) {
    for (const char* name : {"held", "held.pid"}) fs::remove(state_ + "/" + name);
    // Calls are counted from this run on.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_, ec)) {
      if (e.path().filename().string().starts_with(".rule-")) fs::remove(e.path());
    }
    json hold = HoldAt(step.matcher, step.call);
    if (step.committed) {
      // Past the commit only clean-up is left, which a signal does not cut
      // short: the held reopening ends by itself and does its work.
      hold["steps"] = {{{"record_pid", "held.pid"}},
                       {{"touch", "held"}},
                       {{"sleep", 1}},
                       {{"remove", "gate"}},
                       {{"stdout", R"({"active":false,"admissions":0,"recoveryRequired":false})"}}};
    }
    json rules = json::array({hold});
    for (const json& rule : StatefulRules()) rules.push_back(rule);
    Script(Rules(rules));
    std::vector<std::string> full = {"--installation", fixture_->descriptor_path};
    full.insert(full.end(), args.begin(), args.end());
    RunningProcess krv = StartProcess(kKrv, full, env_, fixture_->root);
    for (int i = 0; i < 1500 && !fs::exists(state_ + "/held"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(state_ + "/held")) << step.name;
    return krv;
  }

  std::vector<std::string> Args(const HeldStep& step) {
    if (std::string(step.command) == "backup") return {"backup", "--output", output_};
    return {"restore", archive_, "--yes"};
  }

  // The held docker child, if it still runs.
  bool HeldChildRuns() { return RecordedProcessRuns(state_ + "/held.pid"); }

  // Nothing of a run is left: lock, journals, checkpoints, staged copies,
  // temporaries in the control directory, beside the targets and the output.
  void ExpectNothingLeft(const std::string& what) {
    SCOPED_TRACE(what);
    for (const std::string& name : ControlEntries()) {
      EXPECT_FALSE(name == "lifecycle.lock.owner.json" || name.ends_with("-journal.json") ||
                   name.starts_with("restore-checkpoint-") || name.starts_with(".krv-"))
          << name;
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(control_ + "/restore-staging") || fs::is_empty(control_ + "/restore-staging"));
    for (const std::string& dir : {fs::path(fixture_->env_file).parent_path().string(),
                                   fs::path(fixture_->descriptor_path).parent_path().string(),
                                   fixture_->root}) {
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".krv-")) << e.path();
      }
    }
  }

  // The installation as before the restore, or as archived once it committed;
  // running, with admissions open.
  void ExpectInstallation(bool archived, const std::string& what) {
    SCOPED_TRACE(what);
    if (archived) {
      EXPECT_EQ(ReadFile(fixture_->env_file), archived_env_);
      EXPECT_EQ(Listing(VolumePath("settings")), original_["settings"]);
    } else {
      EXPECT_EQ(ReadFile(fixture_->env_file), changed_env_);
      EXPECT_EQ(Listing(VolumePath("settings")), Listing(changed_tar_));
    }
    EXPECT_FALSE(fs::exists(state_ + "/stopped")) << "services stopped";
    EXPECT_FALSE(fs::exists(state_ + "/gate")) << "admissions closed";
  }

  // Puts the pre-restore state back for the next case.
  void Reset() {
    std::ofstream(fixture_->env_file, std::ios::trunc) << changed_env_;
    std::ofstream(VolumePath("settings"), std::ios::trunc | std::ios::binary) << changed_volume_;
    for (const char* name : {"stopped", "gate", "held", "held.pid"}) fs::remove(state_ + "/" + name);
    fs::remove(output_);
  }

  std::string archive_;
  std::string output_;
  std::string archived_env_;
  std::string changed_env_;
  std::string changed_volume_;
  std::string changed_tar_;
};

extern const char kMounts[];
extern const char kConfig[];
json Rule(json match, json steps, int exit = 0);
json Out(const std::string& text);

// A healthy core running Pi 1.0.0 whose gate answers every verb.
json HealthyCore();

// After the first "compose up" the candidate with Pi 2.0.0 runs (labelled
// label); a second "compose up" brings the previous image back.
json UpdatingCore(const std::string& label);

// A generated installation in a fresh project; krv runs in the project.
class PiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-pi-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    env_ = FakeDockerEnv(scratch_);
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    ASSERT_EQ(Krv({"installation", "generate"}).exit_code, 0);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  void Script(json rules) {
    std::ofstream(scratch_ + "/script.json") << json{{"rules", std::move(rules)}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
  }
  ProcessResult Krv(std::vector<std::string> args) { return RunProcess(kKrv, args, env_, fixture_->project); }
  int DockerCallCount() {
    std::ifstream in(scratch_ + "/docker.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The installation's control directory (the one folder under .krv).
  std::string ControlDirectory() {
    for (auto& e : fs::directory_iterator(fixture_->project + "/.krv")) return e.path().string();
    return "";
  }

  // Waits until the fake docker records its pid in the state file, then kills
  // krv (its parent) and the docker child with SIGKILL and marks "killed".
  std::thread KillKrvWhenDockerRecords(const std::string& name) {
    return std::thread([this, name] {
      const std::string pid_file = scratch_ + "/" + name;
      for (int i = 0; i < 1000 && ReadFile(pid_file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const pid_t docker = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
      std::istringstream stat(ReadFile("/proc/" + std::to_string(docker) + "/stat"));
      std::string field;
      for (int i = 0; i < 4; ++i) stat >> field;  // pid, comm, state, ppid
      std::ofstream(scratch_ + "/killed").close();
      ::kill(static_cast<pid_t>(std::stol(field)), SIGKILL);
      ::kill(docker, SIGKILL);
    });
  }

  std::string scratch_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<InstallationFixture> fixture_;
};

inline const std::string kSetupPassword = "correct-horse-battery-staple-7";

// A project checkout for krv setup of installation "alpha", non-interactive
// answers in the environment, and a fake docker answering the host checks.
class SetupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    project_ = fixture_->project;
    scratch_ = fixture_->root;
    for (const char* name : {"compose.git-https.yaml", "compose.git-ssh.yaml"}) {
      ASSERT_TRUE(InstallationFixture::WriteFile(project_ + "/deploy/" + name, "services: {}\n"));
    }
    ASSERT_TRUE(InstallationFixture::WriteFile(scratch_ + "/password", kSetupPassword + "\n", 0600));
    env_ = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
            {"FAKE_DOCKER_LOG", scratch_ + "/docker.log"},
            {"FAKE_DOCKER_STATE", scratch_},
            {"FAKE_DOCKER_SCRIPT", scratch_ + "/script.json"},
            {"HOME", scratch_},
            {"KRV_SETUP_WORKSPACE_REMOTE", "https://git.example.com/ws.git"},
            {"KRV_SETUP_WORKSPACE_BRANCH", "main"},
            {"KRV_SETUP_WORKSPACE_ACCESS", "https"}};
    const std::string secrets = project_ + "/deploy/alpha/secrets/";
    env_["KRV_SETUP_SECRETS_FILE"] = secrets + "korvane.secrets";
    env_["KRV_SETUP_PI_AUTH_FILE"] = secrets + "pi-auth.json";
    env_["KRV_SETUP_GIT_CREDENTIALS_FILE"] = secrets + "workspace-git-credentials";
    env_["KRV_SETUP_GIT_CA_FILE"] = secrets + "workspace-git-ca.pem";
    Script("x86_64", json::array());
    descriptor_ = project_ + "/deploy/alpha/korvane-installation.yaml";
    env_file_ = project_ + "/deploy/alpha/operator.env";
  }

  // The host answers, then any extra rules.
  void Script(const std::string& arch, const json& extra) {
    json rules = json::array();
    rules.push_back({{"argv", {"version", "--format", "{{.Server.Version}}"}},
                     {"steps", {{{"stdout", "27.1\n"}}}}});
    rules.push_back({{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29\n"}}}}});
    rules.push_back({{"argv", {"version", "--format", "{{.Server.Arch}}"}},
                     {"steps", {{{"stdout", arch + "\n"}}}}});
    for (const json& rule : extra) rules.push_back(rule);
    std::ofstream(scratch_ + "/script.json") << json{{"rules", rules}}.dump();
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"setup",
                                     "--configure-only",
                                     "--complete",
                                     "--non-interactive",
                                     "--installation-id",
                                     "alpha",
                                     "--auth-mode",
                                     "local",
                                     "--auth-public-url",
                                     "https://korvane.example",
                                     "--auth-admin-user",
                                     "admin",
                                     "--auth-admin-display-name",
                                     "Admin",
                                     "--auth-password-file",
                                     scratch_ + "/password"};
    args.erase(args.begin() + 2);  // configure-only by default, not complete
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void WriteSecrets() {
    const std::string secrets = project_ + "/deploy/alpha/secrets";
    ASSERT_TRUE(InstallationFixture::MakeDirectories(project_ + "/deploy/alpha", 0700));
    ::chmod((project_ + "/deploy/alpha").c_str(), 0700);
    ASSERT_TRUE(InstallationFixture::MakeDirectories(secrets, 0700));
    ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "/korvane.secrets",
                                               "DEEPSEEK_API_KEY=sk-e2e-secret-991\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "/pi-auth.json",
                                               "{\"deepseek\":{\"key\":\"pi-e2e-secret-55\"}}\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "/workspace-git-credentials",
                                               "https://u:git-e2e-secret-77@git.example.com\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "/workspace-git-ca.pem", "CA\n", 0600));
  }

  std::vector<json> DockerCalls() const {
    std::vector<json> calls;
    std::ifstream in(scratch_ + "/docker.log");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line)["argv"]);
    return calls;
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string project_, scratch_, descriptor_, env_file_;
  std::map<std::string, std::string> env_;
};

}  // namespace krv::e2e
