// End-to-end tests of interrupted and killed runs of the Pi lifecycle
// commands, an authentication projected change and setup (the real krv
// against the fake docker), and of restore's check of an archived descriptor
// before its first replacement.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/durable_steps.h"
#include "e2e/fixtures.h"

namespace krv::e2e {
namespace {

const std::string kLockRefusal =
    "krv: another lifecycle operation is already running for this installation\n";

// What a run may leave nowhere: the lifecycle lock's owner file and the
// tool's temporaries.
std::vector<std::string> Leftovers(const std::vector<std::string>& dirs) {
  std::vector<std::string> found;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".krv-") || name == "lifecycle.lock.owner.json") found.push_back(e.path());
    }
  }
  return found;
}

// Ends a held fake docker that outlived a killed krv.
void EndHeld(const std::string& pid_file) {
  const std::string pid = ReadFile(pid_file);
  if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

// Rules with the hold first: the held call never reaches the rules behind it.
json HeldScript(const json& matcher, int call, const json& rules) {
  json held = json::array({HoldAt(matcher, call)});
  for (const json& rule : rules) held.push_back(rule);
  return held;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGKILL";
  }
}

// A core whose every "compose up" brings the previous image back.
json RollingBackCore() {
  json rules = json::array({Rule({{"compose", {"up"}}}, json::array({{{"remove", "candidate"}}}))});
  for (const json& rule : UpdatingCore("2.0.0")) rules.push_back(rule);
  return rules;
}

// One Docker call a Pi command is held at.
struct PiStep {
  const char* name;
  std::vector<std::string> command;
  json matcher;
  int call;
  bool cleanup = false;  // clean-up, which a signal does not cut short: the held call ends by itself
};

const std::string kOperator = "/app/backend/dist/operator-command.js";
const std::vector<std::string> kUpdate = {"pi", "update", "--version", "2.0.0", "--source", "build", "--yes"};

const std::vector<PiStep>& PiSteps() {
  static const std::vector<PiStep> steps = {
      {"update closes the gate", kUpdate, {"compose", {"exec", "-T", "core", "node", kOperator, "maintenance-activate"}}, 1},
      {"update builds", kUpdate, {"compose", {"build"}}, 1},
      {"update recreates core", kUpdate, {"compose", {"up"}}, 1},
      {"update verifies", kUpdate, {"compose", {"exec", "-T", "core", "node", kOperator, "pi-test"}}, 1},
      {"rollback recreates core", {"pi", "rollback", "--yes"}, {"compose", {"up"}}, 1},
      {"rollback verifies", {"pi", "rollback", "--yes"}, {"compose", {"exec", "-T", "core", "node", kOperator, "pi-test"}}, 1},
      {"restart closes the gate", {"pi", "restart", "--yes"}, {"compose", {"exec", "-T", "core", "node", kOperator, "maintenance-activate"}}, 1},
      {"restart recreates core", {"pi", "restart", "--yes"}, {"compose", {"up"}}, 1},
      {"restart reopens", {"pi", "restart", "--yes"}, {"compose", {"exec", "-T", "core", "node", kOperator, "maintenance-deactivate"}}, 1, true},
  };
  return steps;
}

struct PiCase {
  std::size_t step;
  int signal;
};

std::vector<PiCase> PiCases() {
  std::vector<PiCase> cases;
  for (std::size_t i = 0; i < PiSteps().size(); ++i) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) cases.push_back({i, sig});
  }
  return cases;
}

class PiInterruptTest : public PiFixture, public ::testing::WithParamInterface<PiCase> {
 protected:
  const PiStep& Step() const { return PiSteps()[GetParam().step]; }
  bool Rollback() const { return Step().command[1] == "rollback"; }
  json Core() const {
    if (Step().command[1] == "restart") return HealthyCore();
    return Rollback() ? RollingBackCore() : UpdatingCore("2.0.0");
  }
  std::vector<std::string> Leftover() {
    return Leftovers({ControlDirectory(), fs::path(fixture_->descriptor_path).parent_path()});
  }
};

// SIGINT, SIGTERM or SIGHUP at the step: krv ends the held child, releases the
// lock, leaves no temporary and exits with the signal's code. SIGKILL at the
// step, then krv unlock: the dead holder is released with the command that
// finishes its Pi operation, which then works, and so does the next command.
TEST_P(PiInterruptTest, InterruptedOrKilledAtTheStep) {
  const int sig = GetParam().signal;
  if (Rollback()) {
    Script(UpdatingCore("2.0.0"));
    ProcessResult updated = Krv(kUpdate);
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    for (const auto& e : fs::directory_iterator(scratch_)) {
      if (e.path().filename().string().starts_with(".rule-")) fs::remove(e.path());
    }
  }
  json script = HeldScript(Step().matcher, Step().call, Core());
  if (Step().cleanup) {
    script[0]["steps"] = {{{"record_pid", "held.pid"}},
                          {{"touch", "held"}},
                          {{"sleep", 1}},
                          {{"stdout", R"({"active":false,"admissions":0,"recoveryRequired":false})"}}};
  }
  Script(script);
  RunningProcess krv = StartProcess(kKrv, Step().command, env_, fixture_->project);
  ASSERT_TRUE(WaitForFile(scratch_ + "/held")) << WaitProcess(krv).err;
  ASSERT_EQ(::kill(krv.pid, sig), 0);
  ProcessResult r = WaitProcess(krv);
  // A run left with only its clean-up completes it and says so.
  EXPECT_EQ(r.exit_code, Step().cleanup && sig != SIGKILL ? 0 : 128 + sig) << r.err;
  if (sig != SIGKILL) {
    EXPECT_FALSE(RecordedProcessRuns(scratch_ + "/held.pid")) << "the held docker call still runs";
    EXPECT_EQ(Leftover(), std::vector<std::string>{});
    return;
  }
  EndHeld(scratch_ + "/held.pid");
  Script(Rollback() ? RollingBackCore() : Core());
  EXPECT_EQ(Krv({"pi", "status"}).exit_code, 0) << "read-only commands take no lock";
  EXPECT_EQ(Krv(Step().command).err, kLockRefusal);
  ProcessResult unlocked = Krv({"unlock"});
  ASSERT_EQ(unlocked.exit_code, 0) << unlocked.out << unlocked.err;
  EXPECT_NE(unlocked.out.find("no longer runs"), std::string::npos) << unlocked.out;
  EXPECT_NE(unlocked.out.find("Lifecycle lock released.\n"), std::string::npos) << unlocked.out;
  const std::string marker = "finish it with: ";
  if (const std::size_t at = unlocked.out.find(marker); at != std::string::npos) {
    std::string finisher = unlocked.out.substr(at + marker.size());
    finisher = finisher.substr(0, finisher.find('\n'));
    ASSERT_TRUE(finisher.starts_with("krv ")) << finisher;
    std::vector<std::string> args;
    std::istringstream words(finisher.substr(4));
    for (std::string w; words >> w;) args.push_back(w);
    Script(RollingBackCore());
    ProcessResult finished = Krv(args);
    EXPECT_EQ(finished.exit_code, 0) << finisher << ": " << finished.err;
  }
  EXPECT_EQ(Leftover(), std::vector<std::string>{});
  // No Pi operation is pending any more: the update to the running version is
  // refused while one is.
  Script(RollingBackCore());
  fs::remove(scratch_ + "/candidate");
  ProcessResult next = Krv({"pi", "update", "--version", "1.0.0"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

INSTANTIATE_TEST_SUITE_P(Steps, PiInterruptTest, ::testing::ValuesIn(PiCases()),
                         [](const ::testing::TestParamInfo<PiCase>& param) {
                           std::string name = PiSteps()[param.param.step].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name + "_" + SignalName(param.param.signal);
                         });

// Setup held while Docker checks the written configuration.
class SetupInterruptTest : public SetupFixture {};

TEST_F(SetupInterruptTest, InterruptedOrKilledWhileDockerChecksTheConfiguration) {
  WriteSecrets();
  for (const char* mode : {"configure-only", "default"}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      const std::string what = std::string(mode) + " / " + SignalName(sig);
      SCOPED_TRACE(what);
      for (const char* name : {"held", "held.pid"}) fs::remove(scratch_ + "/" + name);
      std::vector<std::string> args = Args();
      if (std::string(mode) == "default") args.erase(args.begin() + 1);
      Script("x86_64", json::array({HoldAt({"compose", {"config", "--quiet"}}, 1)}));
      for (const auto& e : fs::directory_iterator(scratch_)) {
        if (e.path().filename().string().starts_with(".rule-")) fs::remove(e.path());
      }
      RunningProcess krv = StartProcess(kKrv, args, env_, project_);
      ASSERT_TRUE(WaitForFile(scratch_ + "/held")) << WaitProcess(krv).err;
      ASSERT_EQ(::kill(krv.pid, sig), 0);
      ProcessResult r = WaitProcess(krv);
      EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
      if (sig == SIGKILL) {
        EndHeld(scratch_ + "/held.pid");
      } else {
        EXPECT_FALSE(RecordedProcessRuns(scratch_ + "/held.pid"));
      }
      const std::vector<std::string> dirs = {project_ + "/deploy/alpha", project_ + "/deploy"};
      if (sig != SIGKILL) {
        EXPECT_EQ(Leftovers(dirs), std::vector<std::string>{});
      }
      // The next run completes (configure-only) and unlock finds nothing held.
      Script("x86_64", json::array());
      ProcessResult unlocked = RunProcess(kKrv, {"--installation", descriptor_, "unlock"}, env_, project_);
      EXPECT_EQ(unlocked.exit_code, 0) << unlocked.out << unlocked.err;
      ProcessResult next = RunProcess(kKrv, Args(), env_, project_);
      EXPECT_EQ(next.exit_code, 0) << next.err;
      EXPECT_EQ(Leftovers(dirs), std::vector<std::string>{});
    }
  }
}

// An authentication projected change on a server installation publishing the
// runtime projection, signalled at every durable step.
class AuthInterruptTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    ASSERT_TRUE(fixture_->EnableRuntimeProjection());
    ASSERT_TRUE(fixture_->Write());
    ASSERT_EQ(::chmod(fixture_->runtime_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(fixture_->runtime_dir.c_str(), 10001, 10001), 0);
    password_ = fixture_->root + "/password";
    ProcessResult published = Krv({"auth", "publish"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }

  std::vector<std::string> Add() {
    return {"--installation", fixture_->descriptor_path, "auth", "user", "add", "bob", "--role",
            "user", "--password-file", password_};
  }

  bool Ready() {
    ProcessResult status = Krv({"auth", "status", "--json"});
    if (status.exit_code != 0) return false;
    json doc = json::parse(status.out, nullptr, false);
    const bool ready = doc.is_object() && doc.value("state", "") == "ready" && doc.value("equal", false);
    return ready;
  }

  bool HasBob() { return Krv({"auth", "user", "list"}).out.find("bob") != std::string::npos; }

  std::vector<std::string> Dirs() {
    return {fixture_->auth_dir, fixture_->runtime_dir, control_,
            fs::path(fixture_->descriptor_path).parent_path()};
  }

  std::string password_;
};

TEST_F(AuthInterruptTest, SignalledAtEachDurableStep) {
  const std::string users = fixture_->auth_dir + "/users.yaml";
  const std::string before = ReadFile(users);
  StepRun counted = RunCountingSteps(kKrv, Add(), env_, fixture_->root, "", {});
  ASSERT_EQ(counted.result.exit_code, 0) << counted.result.err;
  ASSERT_GT(counted.steps, 0);
  // Six steps spread over the change, its first and last among them.
  const int stride = std::max(1, (counted.steps - 1) / 5);
  for (int step = 1; step <= counted.steps; step = step == counted.steps ? step + 1 : std::min(step + stride, counted.steps)) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      const std::string what = "step " + std::to_string(step) + " / " + SignalName(sig);
      SCOPED_TRACE(what);
      std::ofstream(users, std::ios::trunc) << before;
      ASSERT_EQ(Krv({"auth", "publish"}).exit_code, 0);
      ASSERT_TRUE(Ready());
      StepRun run = RunCountingSteps(kKrv, Add(), env_, fixture_->root, "", StepOptions::SignalAt(step, sig));
      ASSERT_TRUE(run.killed);
      const std::string now = ReadFile(users);
      EXPECT_TRUE(now == before || HasBob()) << "users.yaml torn: " << now;
      if (sig != SIGKILL) {
        // Interrupted before its change took effect, or completed regardless.
        if (run.result.exit_code == 0) {
          EXPECT_TRUE(HasBob());
        } else {
          EXPECT_EQ(run.result.exit_code, 128 + sig) << run.result.err;
        }
        EXPECT_EQ(Leftovers(Dirs()), std::vector<std::string>{});
        // An interrupted change may leave the projection blocked; a publication
        // brings it back.
        if (!Ready()) {
          EXPECT_EQ(Krv({"auth", "publish"}).exit_code, 0);
        }
        EXPECT_TRUE(Ready());
        continue;
      }
      // Unlock clears any dead holder, and the next change brings the
      // projection back with no temporary left.
      ProcessResult unlocked = Krv({"unlock"});
      EXPECT_EQ(unlocked.exit_code, 0) << unlocked.out << unlocked.err;
      ProcessResult next = Krv({"auth", "user", "add", "carol", "--role", "user", "--password-file", password_});
      if (next.exit_code != 0) {
        ASSERT_EQ(Krv({"auth", "publish"}).exit_code, 0);
        next = Krv({"auth", "user", "add", "carol", "--role", "user", "--password-file", password_});
      }
      EXPECT_EQ(next.exit_code, 0) << next.err;
      EXPECT_TRUE(Ready());
      EXPECT_EQ(Leftovers(Dirs()), std::vector<std::string>{});
    }
  }
}

// A restore refuses an archive whose descriptor moves the control directory
// before it stops or replaces anything: the installation, its lock and its
// volumes stay as they were, and nothing is created where the archive points.
using RestoreDescriptorTest = BackupFixture;

TEST_F(RestoreDescriptorTest, ArchivedDescriptorMovingTheControlDirectoryIsRefused) {
  Script(Rules());
  const std::string moved = fixture_->root + "/moved";
  Shell("cp -a " + fixture_->project + " " + moved);
  const std::string descriptor = ReadFile(fixture_->descriptor_path);
  fixture_->descriptor["projectDirectory"] = moved;
  ASSERT_TRUE(fixture_->Write());
  const std::string archive = fixture_->root + "/moved.zip";
  ProcessResult made = Krv({"backup", "--output", archive});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ofstream(fixture_->descriptor_path, std::ios::trunc) << descriptor;
  std::error_code ec;
  fs::remove_all(moved + "/.krv", ec);
  const std::string env = ReadFile(fixture_->env_file);
  const std::string settings = ReadFile(VolumePath("settings"));
  fs::remove(fixture_->root + "/docker.log");

  ProcessResult r = Krv({"restore", archive, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "krv: restored installation descriptor changes the installation's paths\n");
  EXPECT_EQ(ReadFile(fixture_->descriptor_path), descriptor);
  EXPECT_EQ(ReadFile(fixture_->env_file), env);
  EXPECT_EQ(ReadFile(VolumePath("settings")), settings);
  EXPECT_FALSE(fs::exists(moved + "/.krv"));
  // Nothing was stopped or imported.
  std::ifstream log(fixture_->root + "/docker.log");
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("dst=/target"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"stop\""), std::string::npos) << line;
  }
  EXPECT_EQ(Leftovers({control_}), std::vector<std::string>{});
  for (const std::string& name : ControlEntries()) {
    EXPECT_FALSE(name.starts_with("restore-checkpoint-") || name.ends_with("-journal.json")) << name;
  }
}

}  // namespace
}  // namespace krv::e2e
