// The engine suite's operations beyond start and backup: Pi lifecycle,
// workspace requests, health waits, interrupts and crashes, against the real
// Docker Engine and Compose on the stand-in images.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace krv::engine {
namespace {

using nlohmann::json;

bool Alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

class OpsEngineTest : public EngineTest {
 protected:
  std::string PiVersion() {
    ProcessResult status = inst_->Krv({"pi", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    return status.out;
  }
};

TEST_F(OpsEngineTest, PiUpdateFromASourceBuildThenRollbackAndRestart) {
  Make();
  Start();
  EXPECT_NE(PiVersion().find("0.9.1"), std::string::npos);

  ProcessResult update = inst_->Krv({"pi", "update", "--version", "0.9.2", "--source", "build", "--yes"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_NE(PiVersion().find("0.9.2"), std::string::npos);

  ProcessResult rollback = inst_->Krv({"pi", "rollback", "--yes"});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.out << rollback.err;
  EXPECT_NE(PiVersion().find("0.9.1"), std::string::npos);

  ProcessResult restart = inst_->Krv({"pi", "restart", "--yes"});
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  EXPECT_NE(PiVersion().find("0.9.1"), std::string::npos);
}

TEST_F(OpsEngineTest, WorkspaceRequestsReachCoreAndTheMaintenanceService) {
  Make();
  Start();
  for (const char* verb : {"pull", "test"}) {
    ProcessResult result = inst_->Krv({"workspace", verb, "--json"});
    EXPECT_EQ(result.exit_code, 0) << verb << ": " << result.out << result.err;
  }
  // A failing operator reply is reported, with its exit status.
  ASSERT_EQ(inst_->Exec("core", "mkdir -p /tmp/replies && echo '{\"ready\":false,\"status\":\"git unreachable\"}' "
                                "> /tmp/replies/workspace-pull && echo 3 > /tmp/replies/workspace-pull.exit")
                .exit_code,
            0);
  ProcessResult failed = inst_->Krv({"workspace", "pull"});
  EXPECT_NE(failed.exit_code, 0);

  ProcessResult inspect = inst_->Krv({"workspace", "inspect", "--workspace", "sales-data", "--json"});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.out << inspect.err;
  json result = json::parse(inspect.out);
  EXPECT_EQ(result["workspaceId"], "sales-data");
  EXPECT_EQ(result["operation"], "inspect");
}

TEST_F(OpsEngineTest, HealthWaitKeepsWaitingWhileStartingAndEndsWhenHealthy) {
  Make({.health = "starting"});
  e2e::RunningProcess krv = inst_->StartKrv({"start"});
  ASSERT_TRUE(WaitFor(60, [&] {
    auto s = Statuses(*inst_);
    return s.count("core") && s["core"]["Health"] == "starting";
  }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(Alive(krv.pid)) << "krv start waits while the healthchecks are starting";
  for (const char* service : {"core", "frontend", "qdrant", "embedding"}) {
    ASSERT_EQ(inst_->Exec(service, "echo pass > /tmp/health").exit_code, 0);
  }
  ProcessResult started = e2e::WaitProcess(krv);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "Korvane services are healthy.\n");
}

TEST_F(OpsEngineTest, FailingHealthchecksKeepTheWaitGoingAndTheDoctorNamesThem) {
  Make({.health = "fail"});
  e2e::RunningProcess krv = inst_->StartKrv({"start"});
  ASSERT_TRUE(WaitFor(60, [&] {
    auto s = Statuses(*inst_);
    return s.count("core") && s["core"]["Health"] == "unhealthy";
  }));
  EXPECT_TRUE(Alive(krv.pid)) << "an unhealthy service is waited for until the deadline";
  ::kill(krv.pid, SIGKILL);
  e2e::WaitProcess(krv);

  ProcessResult doctor = inst_->Krv({"doctor", "--json"});
  EXPECT_NE(doctor.exit_code, 0);
  EXPECT_NE(doctor.out.find("unhealthy"), std::string::npos) << doctor.out;
}

// An interrupt of krv while a request runs in core through "compose exec"
// ends that request inside the container too: the exec client's end alone
// leaves the process running there.
TEST_F(OpsEngineTest, InterruptEndsTheRequestRunningInCore) {
  Make();
  Start();
  ASSERT_EQ(inst_->Exec("core", "mkdir -p /tmp/replies && echo 347 > /tmp/replies/workspace-pull.sleep")
                .exit_code,
            0);
  // The processes of the request, as the engine lists them in core.
  auto request = [&] {
    ProcessResult top = inst_->Compose({"top", "core"});
    EXPECT_EQ(top.exit_code, 0) << top.err;
    std::string found;
    std::istringstream lines(top.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("sleep 347") != std::string::npos ||
          line.find("workspace-pull") != std::string::npos) {
        found += line + "\n";
      }
    }
    return found;
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    e2e::RunningProcess krv = inst_->StartKrv({"workspace", "pull"});
    ASSERT_TRUE(WaitFor(60, [&] { return request().find("sleep 347") != std::string::npos; }));
    ::kill(krv.pid, signal);
    ProcessResult ended = e2e::WaitProcess(krv);
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out << ended.err;
    EXPECT_EQ(request(), "") << "the request still runs in core after krv ended";
  }
  ProcessResult ps = inst_->Exec("core", "ps");
  EXPECT_EQ(ps.out.find("sleep 347"), std::string::npos) << ps.out;
}

// Ctrl-C reaches krv during a build: when krv has ended, no build step, no
// Compose process and no container of the installation is left running.
TEST_F(OpsEngineTest, InterruptDuringStartBuildLeavesNothingRunning) {
  Make();
  // A build step that takes long enough to be interrupted; BuildKit runs it
  // outside any container that "docker ps" lists, so it is found by its
  // command line.
  std::ofstream(inst_->fixture->project + "/core-image/Dockerfile", std::ios::app)
      << "RUN sleep 47\n";
  auto running = [&](const std::string& pattern) {
    return !e2e::RunProcess("/usr/bin/pgrep", {"-f", pattern}, BaseEnvironment("/tmp"), "/").out.empty();
  };
  e2e::RunningProcess krv = inst_->StartKrv({"start", "--build"});
  ASSERT_TRUE(WaitFor(60, [&] { return running("^sleep 47$"); }));
  ::kill(krv.pid, SIGINT);
  ProcessResult ended = e2e::WaitProcess(krv);
  EXPECT_NE(ended.exit_code, 0);
  EXPECT_TRUE(WaitFor(10, [&] {
    ProcessResult ps = Docker({"ps", "-q", "--filter", "label=com.docker.compose.project=" + inst_->project_name});
    return !running("^sleep 47$") && !running("compose.*" + inst_->project_name) && ps.out.empty();
  })) << "build step running: " << running("^sleep 47$")
      << ", compose running: " << running("compose.*" + inst_->project_name);
}

// SIGKILL of krv while it streams a volume: no archive is published, the
// next run is refused by the lifecycle lock the killed run still holds, and
// "krv unlock" finishes what the killed run left (its services started again)
// so that the next backup works.
TEST_F(OpsEngineTest, KillDuringBackupThenUnlockAndTheNextRunWorks) {
  Make();
  Start();
  ProcessResult big = Docker({"run", "--rm", "--label", RunLabel(), "-v",
                              inst_->VolumeName("sessions") + ":/v", "busybox:1.36.1", "sh", "-c",
                              "head -c 67108864 /dev/urandom > /v/big.bin"});
  ASSERT_EQ(big.exit_code, 0) << big.err;
  const std::string zip = inst_->fixture->root + "/killed.zip";
  e2e::RunningProcess krv = inst_->StartKrv({"backup", "--output", zip});
  ASSERT_TRUE(WaitFor(120, [&] {
    return !Docker({"ps", "-q", "--filter", "ancestor=busybox:1.36.1"}).out.empty();
  }));
  ::kill(krv.pid, SIGKILL);
  e2e::WaitProcess(krv);
  EXPECT_FALSE(std::filesystem::exists(zip) && std::filesystem::file_size(zip) > 0);
  // The export container ends with its client.
  EXPECT_TRUE(WaitFor(30, [&] {
    return Docker({"ps", "-q", "--filter", "ancestor=busybox:1.36.1"}).out.empty();
  }));
  ProcessResult next = inst_->Krv({"backup", "--output", inst_->fixture->root + "/next.zip"});
  EXPECT_EQ(next.exit_code, 2);
  EXPECT_NE(next.err.find("another lifecycle operation is already running"), std::string::npos)
      << next.err;

  ProcessResult unlock = inst_->Krv({"unlock"});
  ASSERT_EQ(unlock.exit_code, 0) << unlock.out << unlock.err;
  EXPECT_TRUE(WaitFor(60, [&] { return AllHealthy(*inst_); }))
      << "unlock starts the services the killed backup stopped";
  EXPECT_FALSE(std::filesystem::exists(zip));
  ProcessResult after = inst_->Krv({"backup", "--output", inst_->fixture->root + "/after.zip"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

}  // namespace
}  // namespace krv::engine
