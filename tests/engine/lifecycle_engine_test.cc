// The engine suite's installation life: the real krv against the real Docker
// Engine and Compose, on the stand-in images.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace krv::engine {
namespace {

using nlohmann::json;

const std::vector<std::string> kVolumes = {"settings",          "pi-state", "workspace-registry",
                                           "workspace-secrets", "sessions", "qdrant-data",
                                           "embedding-models"};

// Runs a busybox shell on one volume (mounted at /v) of the installation.
ProcessResult OnVolume(const EngineInstallation& inst, const std::string& logical,
                       const std::string& script, bool readonly = false) {
  return Docker({"run", "--rm", "--label", RunLabel(), "--network", "none", "-v",
                 inst.VolumeName(logical) + ":/v" + (readonly ? ":ro" : ""), "busybox:1.36.1", "sh",
                 "-ceu", script});
}

// Every entry of every volume with type, owner, group, mode and size, and the
// checksum of every regular file.
std::string Snapshot(const EngineInstallation& inst) {
  std::string all;
  for (const std::string& v : kVolumes) {
    ProcessResult listed = OnVolume(
        inst, v,
        "cd /v; find . | sort | while read -r f; do stat -c '%n %F %u:%g %a %s' \"$f\"; done; "
        "find . -type f | sort | xargs -r md5sum",
        true);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    all += "== " + v + "\n" + listed.out;
  }
  return all;
}

// Files with owners, modes, an empty directory, dot files and a sparse file.
void Seed(const EngineInstallation& inst) {
  for (const std::string& v : kVolumes) {
    ProcessResult seeded = OnVolume(
        inst, v,
        "cd /v; echo " + v +
            " > data; mkdir -p sub/deeper empty; echo hello > sub/deeper/a.txt; echo dot > .hidden; "
            "mkdir .dotdir; chmod 0640 sub/deeper/a.txt; chown 1234:5678 sub/deeper/a.txt; "
            "chmod 0700 empty; chown 10001:10001 empty; chmod 0755 sub; "
            "truncate -s 3145728 sparse.bin; echo tail >> sparse.bin; chmod 0600 sparse.bin");
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  }
}

void Change(const EngineInstallation& inst) {
  for (const std::string& v : kVolumes) {
    ProcessResult changed = OnVolume(
        inst, v, "cd /v; rm -rf sub .hidden; echo new > new.txt; chmod 0777 empty; echo x > data");
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
  }
}

class LifecycleEngineTest : public EngineTest {
 protected:
  void SetUp() override { Make(); }
};

TEST_F(LifecycleEngineTest, StartStatusLogsDoctor) {
  Start();
  EXPECT_TRUE(AllHealthy(*inst_));

  ProcessResult status = inst_->Krv({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  std::set<std::string> running;
  std::istringstream rows(status.out);
  for (std::string line; std::getline(rows, line);) {
    if (!line.empty()) running.insert(json::parse(line)["Service"].get<std::string>());
  }
  EXPECT_EQ(running, (std::set<std::string>{"core", "frontend", "qdrant", "embedding"}));

  ProcessResult logs = inst_->Krv({"logs"});
  ASSERT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_NE(logs.out.find("embedding-model-init"), std::string::npos) << logs.out;

  // Every check passes against the stand-ins, except that the HTTP probes'
  // 5-second bound on "compose exec" can pass while the other probes run at
  // once on a loaded 2-core machine (exit 130: the bound cancelled it).
  auto judge = [](const std::string& name, const std::string& state, const std::string& detail) {
    if (state == "passed") return true;
    return (name == "core-http" || name == "frontend-http") &&
           detail.find("(exit 130)") != std::string::npos;
  };
  ProcessResult doctor = inst_->Krv({"doctor", "--json"});
  json report = json::parse(doctor.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << doctor.out << doctor.err;
  std::vector<std::string> names;
  bool all_passed = true;
  for (const json& check : report["checks"]) {
    names.push_back(check["name"]);
    all_passed = all_passed && check["status"] == "passed";
    EXPECT_TRUE(judge(check["name"], check["status"], check["detail"])) << check.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"descriptor", "model-projection", "files", "docker",
                                             "compose", "configuration", "authentication",
                                             "services", "core-http", "frontend-http",
                                             "workspace-registry", "workflow", "pi"}));
  EXPECT_EQ(doctor.exit_code, all_passed ? 0 : 1) << doctor.err;
  ProcessResult text = inst_->Krv({"doctor"});
  EXPECT_NE(text.out.find("services: passed - required services are running"), std::string::npos)
      << text.out;
}

// Compose prefers its caller's environment over the --env-file: krv keeps
// Compose's own settings and the installation's keys of the operator's shell
// away from it, so real Compose sees the installation's values.
TEST_F(LifecycleEngineTest, TheOperatorsShellDoesNotChangeWhatComposeSees) {
  std::ofstream(inst_->fixture->env_file, std::ios::app) << "KRV_STANDIN_MARK='installation'\n";
  inst_->env["KRV_STANDIN_MARK"] = "shell";
  inst_->env["COMPOSE_PROFILES"] = "catalog";
  inst_->env["COMPOSE_PROJECT_NAME"] = "krv-intruder-" + RunId();
  inst_->env["COMPOSE_FILE"] = inst_->fixture->root + "/missing-compose.yaml";
  inst_->env["COMPOSE_ENV_FILES"] = inst_->fixture->root + "/missing.env";
  Start();
  ProcessResult mark = inst_->Exec("core", "printf '%s' \"$STANDIN_MARK\"");
  EXPECT_EQ(mark.out, "installation") << mark.err;
  auto statuses = Statuses(*inst_);
  EXPECT_EQ(statuses.count("catalog-db"), 0u) << "the shell's COMPOSE_PROFILES reached Compose";
  ProcessResult intruder = Docker({"ps", "-aq", "--filter",
                                   "label=com.docker.compose.project=krv-intruder-" + RunId()});
  EXPECT_EQ(intruder.out, "");
  ProcessResult status = inst_->Krv({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.find("catalog-db"), std::string::npos) << status.out;
}

TEST_F(LifecycleEngineTest, BackupAndRestoreKeepEveryFileOwnerAndMode) {
  Start();
  Seed(*inst_);
  const std::string before = Snapshot(*inst_);
  ASSERT_NE(before.find("./sparse.bin regular file 0:0 600 3145733"), std::string::npos) << before;

  const std::string running_zip = inst_->fixture->root + "/running.zip";
  ProcessResult running = inst_->Krv({"backup", "--output", running_zip});
  ASSERT_EQ(running.exit_code, 0) << running.err;
  EXPECT_EQ(running.out, "Backup created: " + running_zip + "\n");
  EXPECT_TRUE(AllHealthy(*inst_)) << "a running installation is running again after its backup";

  ProcessResult stopped = inst_->Krv({"stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::string stopped_zip = inst_->fixture->root + "/stopped.zip";
  ProcessResult backup = inst_->Krv({"backup", "--output", stopped_zip});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;

  Change(*inst_);
  ASSERT_NE(Snapshot(*inst_), before);
  ProcessResult restored = inst_->Krv({"restore", stopped_zip, "--yes"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(restored.out, "Restore completed and verified.\n");
  EXPECT_EQ(Snapshot(*inst_), before);

  // The running installation's archive, restored over a running installation.
  Start();
  Change(*inst_);
  ProcessResult again = inst_->Krv({"restore", running_zip, "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Snapshot(*inst_), before);
  EXPECT_TRUE(AllHealthy(*inst_));
}

// SIGKILL of krv while a volume import streams: the next run is refused by
// the lock the killed run still holds; "krv unlock" finishes or rolls back
// what the killed run left, the services run again, every volume holds either
// the state before the restore or the archive's, and a later restore works.
TEST_F(LifecycleEngineTest, KillDuringAVolumeImportThenUnlockLeavesOneWholeState) {
  Start();
  Seed(*inst_);
  // A volume large enough that its import is still streaming when krv dies.
  ASSERT_EQ(OnVolume(*inst_, "sessions", "head -c 33554432 /dev/urandom > /v/big.bin").exit_code, 0);
  const std::string archived = Snapshot(*inst_);
  const std::string zip = inst_->fixture->root + "/archive.zip";
  ProcessResult backup = inst_->Krv({"backup", "--output", zip});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  Change(*inst_);
  const std::string changed = Snapshot(*inst_);

  // The import container of the sessions volume (an export mounts it elsewhere).
  auto importing = [&] {
    ProcessResult ps = Docker({"ps", "-q", "--filter", "ancestor=busybox:1.36.1", "--filter",
                               "volume=" + inst_->VolumeName("sessions")});
    std::istringstream ids(ps.out);
    for (std::string id; std::getline(ids, id);) {
      ProcessResult mounts =
          Docker({"inspect", "--format", "{{range .Mounts}}{{.Destination}} {{end}}", id});
      if (mounts.out.find("/target") != std::string::npos) return true;
    }
    return false;
  };
  // A docker in front of the real one holds the import of the sessions volume
  // after its first MiB until krv has ended, so the kill lands mid-stream
  // however fast the restore runs.
  const std::string shim_dir = inst_->fixture->root + "/shim";
  const std::string streaming = inst_->fixture->root + "/import-streaming";
  ASSERT_TRUE(config::testing::InstallationFixture::MakeDirectories(shim_dir));
  const std::string path = inst_->env["PATH"];
  std::string real;  // the docker krv would run
  for (std::istringstream dirs(path); std::getline(dirs, real, ':');) {
    real += "/docker";
    if (::access(real.c_str(), X_OK) == 0) break;
    real.clear();
  }
  ASSERT_FALSE(real.empty());
  ASSERT_TRUE(config::testing::InstallationFixture::WriteFile(
      shim_dir + "/docker",
      "#!/bin/sh\n"
      "krv=$PPID\n"
      "case \" $* \" in\n"
      "  *\"type=volume,src=" + inst_->VolumeName("sessions") + ",dst=/target\"*)\n"
      "    { head -c 1048576; : > '" + streaming + "'; while kill -0 \"$krv\" 2>/dev/null; do sleep 0.1; done; cat; } |\n"
      "      '" + real + "' \"$@\"\n"
      "    exit $? ;;\n"
      "esac\n"
      "exec '" + real + "' \"$@\"\n",
      0755));
  inst_->env["PATH"] = shim_dir + ":" + path;
  e2e::RunningProcess krv = inst_->StartKrv({"restore", zip, "--yes"});
  inst_->env["PATH"] = path;
  bool ended = false;
  ASSERT_TRUE(WaitFor(180, [&] {
    ended = ::waitpid(krv.pid, nullptr, WNOHANG) != 0;
    return ended || ::access(streaming.c_str(), F_OK) == 0;
  }));
  ASSERT_FALSE(ended) << "the restore ended before its import of the sessions volume streamed";
  ASSERT_TRUE(importing()) << "the import container of the sessions volume runs";
  ::kill(krv.pid, SIGKILL);
  e2e::WaitProcess(krv);
  EXPECT_TRUE(WaitFor(30, [&] { return !importing(); })) << "the import ends with its client";

  ProcessResult refused = inst_->Krv({"restore", zip, "--yes"});
  EXPECT_EQ(refused.exit_code, 1);  // restore reports a busy lock with its ordinary failure code
  EXPECT_NE(refused.err.find("another lifecycle operation is already running"), std::string::npos)
      << refused.err;

  ProcessResult unlock = inst_->Krv({"unlock"});
  ASSERT_EQ(unlock.exit_code, 0) << unlock.out << unlock.err;
  EXPECT_TRUE(WaitFor(60, [&] { return AllHealthy(*inst_); }))
      << "the services run again after the unlock";
  const std::string after = Snapshot(*inst_);
  RecordProperty("unlock", after == changed ? "rolled back" : "rolled forward");
  EXPECT_TRUE(after == changed || after == archived)
      << "the volumes hold a mixture:\n" << after << "\nbefore the restore:\n" << changed;

  ProcessResult again = inst_->Krv({"restore", zip, "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Snapshot(*inst_), archived);
  EXPECT_TRUE(AllHealthy(*inst_));
}

TEST_F(LifecycleEngineTest, BackupRefusesAVolumeHoldingALink) {
  Start();
  ASSERT_EQ(OnVolume(*inst_, "sessions", "ln -s /etc/passwd /v/escape").exit_code, 0);
  ProcessResult backup = inst_->Krv({"backup", "--output", inst_->fixture->root + "/link.zip"});
  EXPECT_EQ(backup.exit_code, 1);
  EXPECT_NE(backup.err.find("link entry"), std::string::npos) << backup.err;
  EXPECT_FALSE(std::filesystem::exists(inst_->fixture->root + "/link.zip"));
  EXPECT_TRUE(AllHealthy(*inst_)) << "the services are started again after the failed backup";
}

}  // namespace
}  // namespace krv::engine
