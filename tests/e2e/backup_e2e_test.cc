// End-to-end tests of backup and restore: the real krv against the fake
// docker, whose volumes are tar files in its state directory (exports stream
// them out, imports write them back).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backuparchive/manifest.h"
#include "backuparchive/sha256.h"
#include "backuparchive/testing/archive_builder.h"
#include "backuparchive/zip_reader.h"
#include "base/unique_fd.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "config/testing/fixture.h"
#include "e2e/fixtures.h"
#include "e2e/process.h"
#include "zip/progress.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BackupE2ETest : public BackupFixture {};

TEST_F(BackupE2ETest, StoppedInstallationRoundTrip) {
  Script(Rules());
  const std::string archive = fixture_->root + "/out/backup.zip";
  ProcessResult backup = Krv({"backup", "--output", archive});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(backup.out, "Backup created: " + archive + "\n");
  EXPECT_EQ(backup.err, "");

  // Change files and volumes, then restore.
  const std::string env_before = ReadFile(fixture_->env_file);
  const std::string descriptor_before = ReadFile(fixture_->descriptor_path);
  std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
  const std::string changed = fixture_->root + "/vol-changed";
  Shell("mkdir -p " + changed + " && echo changed > " + changed + "/new.txt");
  for (const std::string& v : kVolumes) {
    Shell("tar --numeric-owner -C " + changed + " -cf " + VolumePath(v) + " .");
  }

  ProcessResult restore = Krv({"restore", archive, "--yes"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(restore.out, "Restore completed and verified.\n");
  EXPECT_EQ(restore.err, "") << "no progress unless standard error is a terminal";
  EXPECT_EQ(ReadFile(fixture_->env_file), env_before);
  EXPECT_EQ(ReadFile(fixture_->descriptor_path), descriptor_before);
  for (const std::string& v : kVolumes) {
    EXPECT_EQ(Listing(VolumePath(v)), original_[v]) << v;
    // busybox, as the import runs it, unpacks exactly the exported tree.
    const std::string out = fixture_->root + "/unpacked/" + v;
    Shell("mkdir -p " + out + " && /bin/busybox tar --numeric-owner -C " + out + " -xf " + VolumePath(v));
    Shell("diff -r " + fixture_->root + "/vol/" + v + " " + out);
  }
  // Checkpoint, staged copies and the lock are gone.
  for (const std::string& name : ControlEntries()) {
    EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
    EXPECT_NE(name, "lifecycle.lock.owner.json");
  }
  EXPECT_TRUE(fs::is_empty(control_ + "/restore-staging"));
}

// A running installation is brought to rest for the export and back after it:
// gate closed, sessions checked, stopped, exported, started, healthy, reopened.
TEST_F(BackupE2ETest, RunningInstallationBackup) {
  Script(Rules(RunningRules()));
  const std::string archive = fixture_->root + "/running.zip";
  ProcessResult r = Krv({"backup", "--output", archive});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"),
            (std::vector<std::string>{"maintenance-activate", "session-inventory", "stop", "export",
                                      "start", "maintenance-deactivate"}));
}

// A running installation restored: at rest for the checkpoint, at rest again
// for the replacements, restarted and reopened after verification; its files
// and volumes are the archived ones.
TEST_F(BackupE2ETest, RunningInstallationRoundTrip) {
  ASSERT_EQ(::chmod(fixture_->env_file.c_str(), 0600), 0);
  Script(Rules(RunningRules()));
  const std::string archive = fixture_->root + "/running.zip";
  ASSERT_EQ(Krv({"backup", "--output", archive}).exit_code, 0);
  const std::string env_before = ReadFile(fixture_->env_file);
  std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
  const std::string changed = fixture_->root + "/vol-changed";
  Shell("mkdir -p " + changed + " && echo changed > " + changed + "/new.txt");
  for (const std::string& v : kVolumes) {
    Shell("tar --numeric-owner -C " + changed + " -cf " + VolumePath(v) + " .");
  }
  fs::remove(fixture_->root + "/docker.log");

  ProcessResult restore = Krv({"restore", archive, "--yes"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(restore.out, "Restore completed and verified.\n");
  EXPECT_EQ(ReadFile(fixture_->env_file), env_before);
  for (const std::string& v : kVolumes) {
    EXPECT_EQ(Listing(VolumePath(v)), original_[v]) << v;
  }
  EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"),
            (std::vector<std::string>{
                // The recovery checkpoint is a complete backup of the running installation.
                "maintenance-activate", "session-inventory", "stop", "export", "start",
                "maintenance-deactivate",
                // Then the restore itself.
                "maintenance-activate", "session-inventory", "stop", "import", "start",
                "maintenance-deactivate"}));
  for (const std::string& name : ControlEntries()) {
    EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
  }
}

// On a terminal each long pass shows bytes done, the total and the rate.
TEST_F(BackupE2ETest, ProgressOnATerminal) {
  Script(Rules());
  const std::string archive = fixture_->root + "/progress.zip";
  std::vector<std::string> args = {"--installation", fixture_->descriptor_path, "backup",
                                   "--output", archive};
  ProcessResult backup = RunWithTerminalErr(kKrv, args, env_, fixture_->root);
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_NE(backup.err.find("\rbackup: "), std::string::npos) << backup.err;
  EXPECT_NE(backup.err.find("/s"), std::string::npos) << backup.err;

  args = {"--installation", fixture_->descriptor_path, "restore", archive, "--yes"};
  ProcessResult restore = RunWithTerminalErr(kKrv, args, env_, fixture_->root);
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(restore.out, "Restore completed and verified.\n");
  const std::string size = zip::Progress::FormatBytes(fs::file_size(archive));
  for (const std::string& pass :
       {std::string("restore: reading archive members: "), "restore: rechecking archive: " + size + " of " + size + ", ",
        std::string("restore: recovery checkpoint: "), std::string("restore: staging archive: "),
        std::string("restore: restoring entries: ")}) {
    EXPECT_NE(restore.err.find("\r" + pass), std::string::npos) << pass << "\n" << restore.err;
  }
}

TEST_F(BackupE2ETest, SecretBearingBackupWarnsAndIsPrivate) {
  Script(Rules());
  const std::string archive = fixture_->root + "/secrets.zip";
  ProcessResult r = Krv({"backup", "--include-secrets", "--yes", "--output", archive});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "The archive contains external secret files, including authentication configuration. "
            "Protect its custody and access.\n");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupE2ETest, ArgumentErrorsAndExistingOutput) {
  Script(Rules());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"backup", "--yes"}, "krv: --yes is only valid with --include-secrets\n"},
           {{"backup", "--include-secrets"}, "krv: --include-secrets requires --yes\n"},
           {{"backup", "--output"}, "krv: --output requires a path\n"},
           {{"backup", "extra"}, "krv: unknown backup option \"extra\"\n"},
           {{"restore", "a.zip"}, "krv: restore requires --yes\n"},
           {{"restore", "--yes"}, "krv: restore archive is required\n"},
           {{"restore", "a.zip", "b.zip", "--yes"}, "krv: restore accepts exactly one archive\n"},
           {{"restore", "--force", "a.zip", "--yes"}, "krv: unknown restore option \"--force\"\n"}}) {
    ProcessResult r = Krv(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  const std::string archive = fixture_->root + "/existing.zip";
  std::ofstream(archive) << "mine";
  ProcessResult r = Krv({"backup", "--output", archive});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "krv: backup output already exists\n");
  EXPECT_EQ(ReadFile(archive), "mine");
}

TEST_F(BackupE2ETest, FailedVolumeExportLeavesNoOutput) {
  json rules = json::array({{{"prefix", {"run", "--rm", "--network", "none", "--mount",
                                         "type=volume,src=kv_sessions,dst=/source,readonly"}},
                             {"steps", {{{"stderr", "tar: boom\n"}}}},
                             {"exit", 2}}});
  Script(Rules(rules));
  const std::string archive = fixture_->root + "/out/failed.zip";
  ProcessResult r = Krv({"backup", "--output", archive});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("archive volume sessions: stream volume: Docker exited with status 2"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::is_empty(fixture_->root + "/out"));
}

TEST_F(BackupE2ETest, FailedVerificationPutsTheCheckpointBack) {
  Script(Rules());
  const std::string archive = fixture_->root + "/backup.zip";
  ASSERT_EQ(Krv({"backup", "--output", archive}).exit_code, 0);
  std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
  const std::string changed_env = ReadFile(fixture_->env_file);
  const std::string changed_volume = Listing(VolumePath("settings"));

  const std::string bad =
      R"({"ready":true,"state":"uninitialized","workspaces":2,"fingerprint":"sha256:)" +
      std::string(64, 'e') + "\"}";
  Script(Rules(json::array({{{"compose", {"run", "--rm", "--no-deps", "--no-TTY", "core", "node"}},
                             {"call", 1},
                             {"steps", {{{"stdout", bad}}}}}})));
  ProcessResult r = Krv({"restore", archive, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "krv: restore verification workspace: restored workspace registry did not pass "
            "integrity validation\n");
  EXPECT_EQ(ReadFile(fixture_->env_file), changed_env);
  EXPECT_EQ(Listing(VolumePath("settings")), changed_volume);
  for (const std::string& name : ControlEntries()) {
    EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
  }
}

// A volume of one 1 GiB sparse file goes out and comes back: the same entry,
// the same bytes.
TEST_F(BackupE2ETest, LargeSparseVolumeRoundTrip) {
  const std::string dir = fixture_->root + "/vol-big";
  Shell("mkdir -p " + dir + " && truncate -s 1G " + dir + "/sparse.img");
  Shell("tar --numeric-owner -C " + dir + " -cf - . | cp --sparse=always /dev/stdin " +
        VolumePath("qdrant-data"));
  const std::string expected = fixture_->root + "/expected.tar";
  Shell("cp --sparse=always " + VolumePath("qdrant-data") + " " + expected);
  Script(Rules());
  const std::string archive = fixture_->root + "/big.zip";
  ProcessResult backup = Krv({"backup", "--output", archive});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_LT(fs::file_size(archive), 64u << 20);
  Shell("tar --numeric-owner -C " + fixture_->root + "/vol/qdrant-data -cf " +
        VolumePath("qdrant-data") + " .");
  ProcessResult restore = Krv({"restore", archive, "--yes"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(Listing(VolumePath("qdrant-data")), Listing(expected));
  Shell("tar -xOf " + VolumePath("qdrant-data") + " ./sparse.img | cmp - " + dir + "/sparse.img");
}

using backuparchive::testing::BuildTar;
using backuparchive::testing::PaxRecord;
using backuparchive::testing::TestMember;

// Hand-made archives, each a valid backup of this installation but for one
// lie, are refused by preflight through the real binary: the installation's
// files and volumes are untouched, no checkpoint is taken and Docker is never
// asked to stop, export or import anything.
TEST_F(BackupE2ETest, HostileArchivesAreRefusedBeforeAnythingChanges) {
  Script(Rules());
  const std::string archive = fixture_->root + "/backup.zip";
  ASSERT_EQ(Krv({"backup", "--output", archive}).exit_code, 0);
  const std::vector<TestMember> members = Members(archive);
  ASSERT_FALSE(members.empty());
  std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
  const std::string env_before = ReadFile(fixture_->env_file);
  std::map<std::string, std::string> volumes_before;
  for (const std::string& v : kVolumes) volumes_before[v] = ReadFile(VolumePath(v));

  using Mutation = std::function<void(std::vector<TestMember>&, json&)>;
  const auto volume_tar = [](std::string tar) -> Mutation {
    return [tar](std::vector<TestMember>& ms, json& manifest) {
      Member(ms, "volumes/settings.tar").data = tar;
      json& entry = ManifestEntry(manifest, "volumes/settings.tar");
      entry["sha256"] = Digest(tar);
      entry["size"] = tar.size();
    };
  };
  const std::string root = BuildTar({{"./", '5'}}, false);
  const std::string symlink = BuildTar({{"./evil", '2', "", "/etc"}}, false);
  const std::string end(1024, '\0');
  struct Case {
    const char* name;
    Mutation mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link after a single zero block", volume_tar(root + std::string(512, '\0') + symlink + end),
       "krv: validate volume archive \"volumes/settings.tar\": read volume archive: volume archive contains data "
       "after its end marker\n"},
      {"pax size hides a link",
       volume_tar(root + BuildTar({{"./P/a", 'x', PaxRecord("size", "1024")}, {"./a", '0', ""}}, false) + symlink +
                  std::string(512, '\0') + end),
       "unsupported extended header record \"size\""},
      {"link name in the ustar field", volume_tar(root + BuildTar({{"./passwd", '0', "", "/etc/passwd"}})),
       "volume archive contains a link entry \"passwd\""},
      {"pax linkpath",
       volume_tar(root + BuildTar({{"./P/p", 'x', PaxRecord("linkpath", "/etc/passwd")}, {"./passwd", '0', ""}})),
       "volume archive contains a link entry \"passwd\""},
      {"GNU K record", volume_tar(root + BuildTar({{"././@LongLink", 'K', "/etc/passwd"}, {"./passwd", '0', ""}})),
       "volume archive contains a link entry \"passwd\""},
      {"type S", volume_tar(root + BuildTar({{"./s", 'S', ""}})), "volume archive contains an unsupported entry \"s\""},
      {"type Z", volume_tar(root + BuildTar({{"./z", 'Z', ""}})), "volume archive contains an unsupported entry \"z\""},
      {"volume member missing",
       [](std::vector<TestMember>& ms, json& manifest) {
         ms.erase(std::find_if(ms.begin(), ms.end(), [](const TestMember& m) { return m.name == "volumes/settings.tar"; }));
         json& entries = manifest["entries"];
         for (auto it = entries.begin(); it != entries.end(); ++it) {
           if ((*it)["path"] == "volumes/settings.tar") {
             entries.erase(it);
             break;
           }
         }
       },
       "krv: backup archive is missing the member of volume \"settings\"\n"},
      {"member of an unknown volume",
       [](std::vector<TestMember>& ms, json& manifest) {
         TestMember ghost = Member(ms, "volumes/settings.tar");
         ghost.name = "volumes/ghost.tar";
         ms.insert(ms.end() - 1, ghost);
         json entry = ManifestEntry(manifest, "volumes/settings.tar");
         entry["path"] = "volumes/ghost.tar";
         entry["owner"] = "volume:ghost";
         entry["logical_name"] = "ghost";
         manifest["entries"].push_back(entry);
       },
       "krv: backup archive volume entry \"volumes/ghost.tar\" does not match a manifest volume\n"},
      {"mode 0 file",
       [](std::vector<TestMember>& ms, json& manifest) {
         Member(ms, "configuration/environment/operator.env").mode = 0;
         ManifestEntry(manifest, "configuration/environment/operator.env").erase("mode");
       },
       "krv: backup entry \"configuration/environment/operator.env\" has no permission bits\n"},
      {"local header names another file",
       [](std::vector<TestMember>& ms, json&) {
         Member(ms, "configuration/environment/operator.env").local_name = "../../../tmp/x.env";
       },
       "krv: read backup archive: zip: a local header names its member differently\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestMember> ms = members;
    json manifest = json::parse(Member(ms, "manifest.json").data);
    c.mutate(ms, manifest);
    Member(ms, "manifest.json").data = manifest.dump(2) + "\n";
    const std::string hostile = fixture_->root + "/hostile.zip";
    std::ofstream(hostile, std::ios::binary | std::ios::trunc) << backuparchive::testing::BuildZip(ms);
    fs::remove(fixture_->root + "/docker.log");
    ProcessResult r = Krv({"restore", hostile, "--yes"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(fixture_->env_file), env_before);
    for (const std::string& v : kVolumes) EXPECT_EQ(ReadFile(VolumePath(v)), volumes_before[v]) << v;
    EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"), std::vector<std::string>{});
    for (const std::string& name : ControlEntries()) {
      EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
    }
    // Each case starts from the same installation, whatever the last one did.
    std::ofstream(fixture_->env_file, std::ios::trunc) << env_before;
    for (const std::string& v : kVolumes) std::ofstream(VolumePath(v), std::ios::trunc | std::ios::binary) << volumes_before[v];
  }
}

// The volume export and import streams find docker as every other child
// does: never through an empty or "." PATH entry, so a "docker" in the
// working directory is never run.
TEST_F(BackupE2ETest, StreamsNeverRunADockerFromTheWorkingDirectory) {
  Script(Rules());
  const std::string cwd = fixture_->root + "/cwd";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(cwd));
  const std::string planted = cwd + "/docker";
  ASSERT_TRUE(InstallationFixture::WriteFile(
      planted, "#!/bin/sh\ncat > " + fixture_->root + "/planted-ran\nexit 1\n", 0755));
  ASSERT_TRUE(fs::is_regular_file(planted));
  env_["PATH"] = "::.:" + kFakeDockerDir + ":/usr/bin:/bin";
  const std::string archive = fixture_->root + "/lookup.zip";
  const std::vector<std::string> installation = {"--installation", fixture_->descriptor_path};
  auto from_cwd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), installation.begin(), installation.end());
    return RunProcess(kKrv, args, env_, cwd);
  };
  ProcessResult backup = from_cwd({"backup", "--output", archive});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  ProcessResult restore = from_cwd({"restore", archive, "--yes"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_FALSE(fs::exists(fixture_->root + "/planted-ran"));
}

// The control directory is walked without following links and must belong
// to the user running krv (or root), and so must the directory holding it: a
// linked ".krv", another user's control directory or another user's ".krv"
// is refused before anything is created or run.
TEST_F(BackupE2ETest, ControlDirectoryIsNeverReachedThroughALinkOrAnotherUser) {
  Script(Rules());
  // A backup is refused before anything is created in dir or Docker is run.
  const auto expect_refused = [&](const std::string& what, const std::string& dir) {
    SCOPED_TRACE(what);
    ProcessResult r = Krv({"backup", "--output", fixture_->root + "/" + what + ".zip"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "krv: create lifecycle control directory: unsafe file\n");
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(LoggedSteps(fixture_->root + "/docker.log"), std::vector<std::string>{});
  };
  const std::string dot_krv = config::DirName(control_);
  fs::remove_all(dot_krv);
  const std::string elsewhere = fixture_->root + "/elsewhere";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(elsewhere));
  ASSERT_EQ(::symlink(elsewhere.c_str(), dot_krv.c_str()), 0);
  expect_refused("linked", elsewhere);

  ASSERT_TRUE(fs::remove(dot_krv));
  ASSERT_TRUE(InstallationFixture::MakeDirectories(control_));
  ASSERT_EQ(::chown(control_.c_str(), 12345, 12345), 0);
  expect_refused("foreign", control_);

  // The directory holding it belongs to another user, who could swap it.
  ASSERT_EQ(::chown(control_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dot_krv.c_str(), 12345, 12345), 0);
  expect_refused("foreign-parent", control_);
}

// krv killed while the fake docker holds it at each Docker step of a restore
// (the checkpoint's volume export, a volume import, the authentication reset,
// a verification): every installation file is whole, the checkpoint is kept,
// and the next run refuses while the dead run's lock stands.
TEST_F(BackupE2ETest, KilledAtEachDockerStepLosesNothing) {
  Script(Rules());
  const std::string archive = fixture_->root + "/backup.zip";
  ASSERT_EQ(Krv({"backup", "--output", archive}).exit_code, 0);
  std::ofstream(fixture_->env_file, std::ios::app) << "KRV_EXTRA=changed\n";
  const std::string changed_env = ReadFile(fixture_->env_file);
  const std::string descriptor = ReadFile(fixture_->descriptor_path);

  struct Held {
    const char* name;
    json matcher;
    bool checkpoint_exists;
  };
  const std::vector<Held> steps = {
      {"checkpoint export",
       {"prefix", {"run", "--rm", "--network", "none", "--mount",
                   "type=volume,src=kv_sessions,dst=/source,readonly"}},
       false},
      {"volume import",
       {"prefix", {"run", "--rm", "--interactive", "--network", "none", "--mount",
                   "type=volume,src=kv_sessions,dst=/target"}},
       true},
      {"authentication reset", {"compose", {"run", "--rm", "--no-deps", "--no-TTY", "--user"}}, true},
      {"verification", {"compose", {"run", "--rm", "--no-deps", "--no-TTY", "core", "pi"}}, true},
  };
  for (const Held& step : steps) {
    SCOPED_TRACE(step.name);
    fs::remove(state_ + "/held");
    json hold = json::object({{step.matcher[0].get<std::string>(), step.matcher[1]}});
    hold["steps"] = {{{"record_pid", "held.pid"}}, {{"touch", "held"}}, {{"sleep", 60}}};
    Script(Rules(json::array({hold})));
    std::vector<std::string> args = {"--installation", fixture_->descriptor_path, "restore", archive, "--yes"};
    RunningProcess krv = StartProcess(kKrv, args, env_, fixture_->root);
    bool held = false;
    for (int i = 0; i < 1500 && !held; ++i) {
      held = fs::exists(state_ + "/held");
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(krv.pid, SIGKILL);
    ProcessResult killed = WaitProcess(krv);
    const std::string pid = ReadFile(state_ + "/held.pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    ASSERT_TRUE(held) << killed.err;
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);

    // Files are whole, old or restored; none is missing.
    const std::string env = ReadFile(fixture_->env_file);
    EXPECT_TRUE(env == changed_env || env + "KRV_EXTRA=changed\n" == changed_env) << env;
    EXPECT_EQ(ReadFile(fixture_->descriptor_path), descriptor);
    bool checkpoint = false;
    for (const std::string& name : ControlEntries()) {
      if (name.starts_with("restore-checkpoint-") && fs::file_size(control_ + "/" + name) > 0) {
        checkpoint = true;
      }
    }
    if (step.checkpoint_exists) {
      EXPECT_TRUE(checkpoint);
    }

    Script(Rules());
    ProcessResult again = Krv({"restore", archive, "--yes"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "krv: another lifecycle operation is already running for this installation\n");
    // The operator clears the dead run's lock and checkpoint to go on.
    for (const std::string& name : ControlEntries()) {
      if (name.starts_with("restore-checkpoint-") || name == "lifecycle.lock.owner.json") {
        fs::remove(control_ + "/" + name);
      }
    }
    std::ofstream(fixture_->env_file, std::ios::trunc) << changed_env;
  }
}

const std::vector<HeldStep>& HeldSteps() {
  static const std::vector<HeldStep> steps = {
      {"backup closes the gate", "backup", {"compose", {"exec", "-T", "core", "node", "/app/backend/dist/operator-command.js", "maintenance-activate"}}, 1, false, false},
      {"backup exports", "backup", Export("sessions"), 1, false, false},
      {"backup restarts", "backup", {"compose", {"start"}}, 1, false, true},
      {"restore's checkpoint exports", "restore", Export("sessions"), 1, false, false},
      {"restore stops", "restore", {"compose", {"stop"}}, 2, false, false},
      {"restore imports", "restore", {"prefix", {"run", "--rm", "--interactive", "--network", "none", "--mount", "type=volume,src=kv_sessions,dst=/target"}}, 1, false, false},
      {"restore resets authentication", "restore", {"compose", {"run", "--rm", "--no-deps", "--no-TTY", "--user"}}, 1, false, false},
      {"restore restarts", "restore", {"compose", {"start"}}, 2, false, false},
      {"restore verifies", "restore", {"compose", {"exec", "-T", "core", "pi", "--version"}}, 1, false, false},
      {"restore reopens", "restore", {"compose", {"exec", "-T", "core", "node", "/app/backend/dist/operator-command.js", "maintenance-deactivate"}}, 2, true, false},
  };
  return steps;
}

class InterruptE2ETest : public HeldRunFixture {};

// SIGINT, SIGTERM and SIGHUP at each Docker step of a backup and a restore of
// a running installation: the run cleans up after itself and exits with the
// signal's code (0 when only clean-up was left and it completed); no lock, journal, temporary or output is left, the held
// child was ended, and the installation runs with admissions open, as it was
// (or as archived, once the restore had committed).
TEST_F(InterruptE2ETest, InterruptedAtEachStepCleansUp) {
  output_ = fixture_->root + "/out/interrupted.zip";
  for (const HeldStep& step : HeldSteps()) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string what = std::string(step.name) + " / signal " + std::to_string(sig);
      RunningProcess krv = StartHeld(step, Args(step));
      ASSERT_EQ(::kill(krv.pid, sig), 0);
      ProcessResult r = WaitProcess(krv);
      // A run that still completed despite the signal says so.
      EXPECT_EQ(r.exit_code, step.committed ? 0 : 128 + sig) << what << ": " << r.err;
      EXPECT_FALSE(HeldChildRuns()) << what;
      ExpectNothingLeft(what);
      // Only a whole, published archive stays; never a reserved one.
      EXPECT_EQ(fs::exists(output_), step.published) << what;
      ExpectInstallation(step.committed, what);
      Reset();
    }
  }
}

// SIGKILL at each of those steps, then krv unlock: the dead run's work is
// finished or rolled back, nothing of it is left, and the next command works.
TEST_F(InterruptE2ETest, KilledAtEachStepThenUnlocked) {
  output_ = fixture_->root + "/out/killed.zip";
  for (const HeldStep& step : HeldSteps()) {
    SCOPED_TRACE(step.name);
    RunningProcess krv = StartHeld(step, Args(step));
    ASSERT_EQ(::kill(krv.pid, SIGKILL), 0);
    WaitProcess(krv);
    const std::string pid = ReadFile(state_ + "/held.pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);

    ProcessResult refused = Krv({"backup", "--output", fixture_->root + "/next.zip"});
    EXPECT_EQ(refused.err, "krv: another lifecycle operation is already running for this installation\n");
    ProcessResult unlocked = Krv({"unlock"});
    EXPECT_EQ(unlocked.exit_code, 0) << unlocked.out << unlocked.err;
    EXPECT_NE(unlocked.out.find("no longer runs"), std::string::npos) << unlocked.out;
    EXPECT_NE(unlocked.out.find("Lifecycle lock released.\n"), std::string::npos) << unlocked.out;
    ExpectNothingLeft(step.name);
    EXPECT_EQ(fs::exists(output_), step.published);
    ExpectInstallation(step.committed, step.name);

    ProcessResult next = Krv({"backup", "--output", fixture_->root + "/next.zip"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    fs::remove(fixture_->root + "/next.zip");
    Reset();
  }
}

// A live holder is named and never unlocked; start and stop wait their turn;
// on a terminal the refusal is followed by hints naming the holder.
TEST_F(InterruptE2ETest, LiveHolderIsNeverUnlocked) {
  output_ = fixture_->root + "/out/live.zip";
  const HeldStep& exporting = HeldSteps()[1];
  RunningProcess krv = StartHeld(exporting, Args(exporting));
  const std::string owner = control_ + "/lifecycle.lock.owner.json";
  const std::string record = ReadFile(owner);

  ProcessResult unlock = Krv({"unlock"});
  EXPECT_EQ(unlock.exit_code, 1);
  EXPECT_NE(unlock.out.find("the lock is held by process " + std::to_string(krv.pid)), std::string::npos)
      << unlock.out;
  EXPECT_EQ(unlock.err, "krv: the lock holder still runs; refusing to unlock\n");
  EXPECT_EQ(ReadFile(owner), record);

  for (const char* command : {"start", "stop"}) {
    ProcessResult r = Krv({command});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.err, "krv: another lifecycle operation is already running for this installation\n");
  }
  ProcessResult shown = RunWithTerminalErr(
      kKrv, {"--installation", fixture_->descriptor_path, "restore", archive_, "--yes"}, env_,
      fixture_->root);
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.err.find("krv: another lifecycle operation is already running for this installation"),
            std::string::npos);
  EXPECT_NE(shown.err.find("hint: the lock is held by process " + std::to_string(krv.pid)),
            std::string::npos)
      << shown.err;
  EXPECT_NE(shown.err.find("hint: owner file: " + owner), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("still runs on this host"), std::string::npos) << shown.err;

  ASSERT_EQ(::kill(krv.pid, SIGINT), 0);
  EXPECT_EQ(WaitProcess(krv).exit_code, 128 + SIGINT);
  ProcessResult none = Krv({"unlock"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No lifecycle operation holds the lock of this installation.\n");
}

// A failed restore whose rollback cannot restart the services still destroys
// its checkpoint, and leaves the gate closed for the operator.
TEST_F(InterruptE2ETest, CheckpointDestroyedWhenTheRollbackRestartFails) {
  const std::string bad =
      R"({"ready":true,"state":"uninitialized","workspaces":2,"fingerprint":"sha256:)" +
      std::string(64, 'e') + "\"}";
  json rules = json::array({
      {{"compose", {"exec", "-T", "core", "node", "/app/backend/dist/operator-command.js", "workspace-integrity"}},
       {"call", 1},
       {"steps", {{{"stdout", bad}}}}},
      {{"compose", {"start"}}, {"from_call", 3}, {"steps", {{{"touch", "stopped"}}}}, {"exit", 1}},
  });
  for (const json& rule : StatefulRules()) rules.push_back(rule);
  Script(Rules(rules));
  ProcessResult r = Krv({"restore", archive_, "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const std::string& name : ControlEntries()) {
    EXPECT_FALSE(name.starts_with("restore-checkpoint-")) << name;
    EXPECT_NE(name, "lifecycle.lock.owner.json");
  }
}

// Admissions left closed with no operation running are named by start and
// by the doctor's Pi check, with the command that reopens them.
TEST_F(InterruptE2ETest, ClosedAdmissionsWithoutAnOperationAreReported) {
  std::ofstream(state_ + "/gate") << "";
  ProcessResult started = Krv({"start"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "Korvane services are healthy.\n");
  EXPECT_EQ(started.err,
            "krv: admissions are closed and no lifecycle operation is running; run krv pi "
            "maintenance recover --yes\n");
  ProcessResult doctor = Krv({"doctor", "--json"});
  EXPECT_NE(doctor.exit_code, 0);
  EXPECT_NE(doctor.out.find("admissions are closed and no lifecycle operation is running; run krv "
                            "pi maintenance recover --yes"),
            std::string::npos)
      << doctor.out;
}

// Ctrl-C, SIGTERM or a closed terminal during start --build ends the build
// with its whole process group and frees the lock.
TEST_F(InterruptE2ETest, InterruptedBuildEndsItsProcessGroup) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* name : {"held", "held.pid", "grandchild.pid"}) fs::remove(state_ + "/" + name);
    json rules = json::array({{{"compose", {"build"}},
                               {"steps",
                                {{{"spawn_grandchild", "grandchild.pid"}},
                                 {{"record_pid", "held.pid"}},
                                 {{"touch", "held"}},
                                 {{"sleep", 60}}}}}});
    for (const json& rule : StatefulRules()) rules.push_back(rule);
    Script(Rules(rules));
    RunningProcess krv = StartProcess(
        kKrv, {"--installation", fixture_->descriptor_path, "start", "--build"}, env_, fixture_->root);
    for (int i = 0; i < 1500 && !fs::exists(state_ + "/held"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(state_ + "/held"));
    ASSERT_EQ(::kill(krv.pid, sig), 0);
    EXPECT_EQ(WaitProcess(krv).exit_code, 128 + sig);
    EXPECT_FALSE(HeldChildRuns());
    const std::string grandchild = ReadFile(state_ + "/grandchild.pid");
    ASSERT_FALSE(grandchild.empty());
    // Ended at once or soon after with its group; a zombie awaiting its reaper counts as ended.
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      const std::string stat = ReadFile("/proc/" + grandchild + "/stat");
      const std::size_t close = stat.rfind(')');
      ended = stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "signal " << sig;
    EXPECT_FALSE(fs::exists(control_ + "/lifecycle.lock.owner.json"));
  }
}

}  // namespace
}  // namespace krv::e2e
