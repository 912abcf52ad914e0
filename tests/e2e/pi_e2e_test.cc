// End-to-end tests of the pi commands: the real krv binary against the fake
// docker, including a krv killed in the middle of a restart.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/fixtures.h"

namespace krv::e2e {
namespace {

using PiCliTest = PiFixture;



// Each refused invocation must exit 2, write only "krv: " plus its message on stderr and leave
// stdout empty. The last case shows that pi update without --version needs the runtime package
// manifest under the project, and the fixture has none.
TEST_F(PiCliTest, ArgumentErrorsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pi"}, "pi requires a subcommand"},
      {{"pi", "logs", "--follow"}, "pi logs does not support --follow; use bounded snapshots"},
      {{"pi", "check", "now"}, "pi test does not accept arguments"},
      {{"pi", "doctor", "-v"}, "pi doctor does not accept arguments"},
      {{"pi", "status", "x"}, "pi status does not accept arguments"},
      {{"pi", "rollback"}, "pi rollback requires --yes"},
      {{"pi", "restart", "--drain"}, "pi restart requires --yes"},
      {{"pi", "maintenance", "recover"}, "pi maintenance requires status or recover --yes"},
      {{"pi", "maintenance"}, "pi maintenance requires status or recover --yes"},
      {{"pi", "update", "--image", "repo/core@sha256:1"}, "--image is valid only with --source pull"},
      {{"pi", "frob\n"}, "unknown pi command \"frob\\n\""},
      {{"pi", "update"},
       "pi update latest-version lookup is unavailable: read Pi runtime package manifest: open " +
           fixture_->project + "/docker/pi-runtime/package.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Krv(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, "krv: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // DockerCallCount covers every case together, so one docker call from any refused invocation
  // fails the test; refusal has to come before docker is contacted.
  EXPECT_EQ(DockerCallCount(), 0);
  // No lock owner is left behind by the refused mutations.
  for (auto& e : fs::directory_iterator(ControlDirectory())) {
    EXPECT_EQ(e.path().filename().string().find("owner"), std::string::npos) << e.path();
  }
}

TEST_F(PiCliTest, ChangedModelCatalogRefusesMutations) {
  // Removing the generated directory beside the installation descriptor makes krv report a changed
  // model catalog, so even a confirmed restart exits 2 without touching docker.
  fs::remove_all(fs::path(fixture_->descriptor_path).parent_path() / "generated");
  ProcessResult r = Krv({"pi", "restart", "--yes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "krv: installation model catalog changed; run krv start to apply the complete runtime projection\n");
  EXPECT_EQ(DockerCallCount(), 0);
}

TEST_F(PiCliTest, ReadOnlyCommands) {
  // HealthyCore scripts a running core at 1.0.0 with maintenance active, which every expectation
  // below depends on.
  Script(HealthyCore());
  ProcessResult status = Krv({"pi", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Pi version: 1.0.0\n");
  ProcessResult doctor = Krv({"pi", "doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "Pi preflight checks passed.\n");
  ProcessResult gate = Krv({"pi", "maintenance", "status"});
  EXPECT_EQ(gate.out, "Pi maintenance active: true (admissions: 0)\n");
  ProcessResult logs = Krv({"pi", "logs"});
  // pi logs still prints the core log on stdout although its exit code is 5.
  EXPECT_EQ(logs.exit_code, 5);
  EXPECT_EQ(logs.out, "core log\n");
  // Requesting the version already running exits 0 without recreating core, while a different
  // version without --yes exits 2.
  ProcessResult noop = Krv({"pi", "update", "--version", "1.0.0"});
  EXPECT_EQ(noop.exit_code, 0) << noop.err;
  EXPECT_EQ(noop.out, "Pi already runs requested version 1.0.0; no container was recreated.\n");
  ProcessResult unconfirmed = Krv({"pi", "update", "--version", "2.0.0", "--source", "build"});
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_EQ(unconfirmed.err, "krv: update requires --yes after reviewing the planned Pi version\n");
}

TEST_F(PiCliTest, DoctorExitsWithTheFailingProbeCode) {
  json rules = HealthyCore();
  // Placed ahead of HealthyCore's rules, this rule makes the curl probe inside core exit 7, and
  // doctor must turn that into its own exit code and error text.
  rules.insert(rules.begin(), Rule({{"compose", {"exec", "-T", "core", "curl"}}}, json::array(), 7));
  Script(rules);
  ProcessResult r = Krv({"pi", "doctor"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "krv: Pi preflight check failed (exit 7)\n");
}


TEST_F(PiCliTest, FullUpdateIsVerifiedAndSelected) {
  Script(UpdatingCore("2.0.0"));
  ProcessResult r = Krv({"pi", "update", "--version", "2.0.0", "--source", "build", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string control = ControlDirectory();
  EXPECT_EQ(r.out, "Pi update verified. Recovery metadata: " + control + "/update-state.json\n");
  auto state = json::parse(ReadFile(control + "/update-state.json"));
  EXPECT_EQ(state["phase"], "verified");
  EXPECT_EQ(state["candidate"]["id"], "sha256:new");
  // The transaction id links the records: for a transaction T, current-image.yaml must select
  // "korvane-core:krv-T-candidate", and pi-lifecycle-T.yaml must be gone after success.
  const std::string txn = state["transaction"];
  EXPECT_NE(ReadFile(control + "/current-image.yaml").find("\"korvane-core:krv-" + txn + "-candidate\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(control + "/pi-lifecycle-" + txn + ".yaml"));
}

TEST_F(PiCliTest, CandidateWithWrongLabelIsRolledBack) {
  // The candidate reports 9.9.9 while 2.0.0 is requested, so verification fails. krv exits 1,
  // records phase rolled_back and selects the same transaction's "-previous" tag.
  Script(UpdatingCore("9.9.9"));
  ProcessResult r = Krv({"pi", "update", "--version", "2.0.0", "--source", "build", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "krv: update failed; previous core image was restored: candidate Pi executable, PI_VERSION, "
            "and image label do not all match the requested pinned version\n");
  const std::string control = ControlDirectory();
  auto state = json::parse(ReadFile(control + "/update-state.json"));
  EXPECT_EQ(state["phase"], "rolled_back");
  const std::string txn = state["transaction"];
  EXPECT_NE(ReadFile(control + "/current-image.yaml").find("\"korvane-core:krv-" + txn + "-previous\""),
            std::string::npos);
}

// Truncated JSON, a version-3 record holding only previous, and a symlink each make update exit 1
// with no docker call, so the maintenance gate is never reached.
TEST_F(PiCliTest, CorruptStateRefusesBeforeTheGateIsTouched) {
  Script(HealthyCore());
  ASSERT_EQ(Krv({"pi", "rollback"}).exit_code, 2);  // takes the lock: the control directory exists
  const std::string control = ControlDirectory();
  const std::string state = control + "/update-state.json";
  struct Case {
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {[&] { std::ofstream(state) << "{\"version\": 4, \"transac"; }, "update recovery state is invalid"},
      {[&] { std::ofstream(state) << R"({"version":3,"previous":{"id":"a","reference":"b","mount_fingerprint":"c"}})"; },
       "update recovery state is incomplete"},
      {[&] { fs::create_symlink("/etc/hostname", state); }, "read update recovery state: unsafe file"},
  };
  for (const Case& c : cases) {
    // Clearing the previous case's file is needed because create_symlink fails when the path
    // already exists.
    fs::remove(state);
    c.make();
    ProcessResult r = Krv({"pi", "update", "--version", "2.0.0"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, "krv: " + c.err + "\n");
    EXPECT_EQ(DockerCallCount(), 0) << c.err;
  }
  // The symlink survives, so krv refused without deleting or replacing the unsafe file.
  EXPECT_TRUE(fs::is_symlink(state));
}

// krv is killed while Compose recreates core; the next update refuses and
// maintenance recovery proves the recorded image and cleans up.
TEST_F(PiCliTest, KilledRestartIsRecoveredByMaintenanceRecovery) {
  json rules = HealthyCore();
  // Guarded by if_absent on "killed", compose up records its pid in up.pid and sleeps 30 seconds.
  // That keeps krv inside the recreation until the killer thread ends it.
  rules.insert(rules.begin(),
               Rule({{"compose", {"up"}}, {"if_absent", "killed"}},
                    json::array({{{"record_pid", "up.pid"}}, {{"sleep", 30}}})));
  Script(rules);
  std::thread killer = KillKrvWhenDockerRecords("up.pid");
  ProcessResult killed = Krv({"pi", "restart", "--yes"});
  killer.join();
  // The expected status encodes death by SIGKILL as 128 plus the signal number.
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  const std::string control = ControlDirectory();
  // The restart record survives the kill with mutation_started true and the previous image id, and
  // recovery relies on both.
  auto state = json::parse(ReadFile(control + "/restart-state.json"));
  EXPECT_EQ(state["mutation_started"], true);
  EXPECT_EQ(state["previous"]["id"], "sha256:old");
  // The installation lock of the killed run stays until the operator removes it.
  ASSERT_TRUE(fs::remove(control + "/lifecycle.lock.owner.json"));

  // While that record remains, a different lifecycle operation refuses with exit 2 and points to
  // maintenance recovery.
  ProcessResult refused = Krv({"pi", "update", "--version", "2.0.0"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err,
            "krv: a previous Pi restart is incomplete; recover lifecycle maintenance before another Pi "
            "lifecycle operation\n");

  ProcessResult recovered = Krv({"pi", "maintenance", "recover", "--yes"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(recovered.out,
            "Pi maintenance recovery verified; stale lifecycle files were removed and admissions are open.\n");
  // After recovery only pi-lifecycle.lock may remain; the state, owner and image files must all
  // have been removed.
  for (auto& e : fs::directory_iterator(control)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "pi-lifecycle.lock") << name;
  }
}

// krv is killed while Compose recreates core for an update: the record of
// the previous image survives, new updates refuse, and the rollback restores it.
TEST_F(PiCliTest, KilledUpdateIsRolledBack) {
  json rules = UpdatingCore("2.0.0");
  rules.insert(rules.begin(),
               Rule({{"compose", {"up"}}, {"if_absent", "killed"}},
                    json::array({{{"record_pid", "up.pid"}}, {{"sleep", 30}}})));
  Script(rules);
  std::thread killer = KillKrvWhenDockerRecords("up.pid");
  ProcessResult killed = Krv({"pi", "update", "--version", "2.0.0", "--source", "build", "--yes"});
  killer.join();
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  const std::string control = ControlDirectory();
  auto state = json::parse(ReadFile(control + "/update-state.json"));
  // The killed update left its record in phase "building" with mutation_started true, so the
  // previous image id is still known.
  EXPECT_EQ(state["phase"], "building");
  EXPECT_EQ(state["mutation_started"], true);
  EXPECT_EQ(state["previous"]["id"], "sha256:old");
  ASSERT_TRUE(fs::remove(control + "/lifecycle.lock.owner.json"));

  Script(HealthyCore());  // the stopped recreation left the previous image running
  ProcessResult refused = Krv({"pi", "update", "--version", "3.0.0"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err,
            "krv: a previous Pi update is incomplete; run pi rollback --yes before starting another update\n");
  // Maintenance recovery refuses an incomplete update with exit 2, so only pi rollback can clear
  // it.
  ProcessResult recover = Krv({"pi", "maintenance", "recover", "--yes"});
  EXPECT_EQ(recover.exit_code, 2);
  ProcessResult rolled = Krv({"pi", "rollback", "--yes"});
  ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
  EXPECT_EQ(rolled.out, "Pi rollback restored the recorded core image. Recovery metadata: " + control +
                            "/update-state.json\n");
  state = json::parse(ReadFile(control + "/update-state.json"));
  EXPECT_EQ(state["phase"], "rolled_back");
  const std::string txn = state["transaction"];
  // Rollback selects the transaction's "-previous" tag, and an update to the running 1.0.0 then
  // succeeds, so nothing still blocks new lifecycle operations.
  EXPECT_NE(ReadFile(control + "/current-image.yaml").find("krv-" + txn + "-previous"), std::string::npos);
  ProcessResult again = Krv({"pi", "update", "--version", "1.0.0"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
}  // namespace krv::e2e
