/*
 * Drives Restore end to end against a real installation on disk, a FakeRunner standing in for
 * Docker, and in-memory archives whose members are string maps. RestoreFixture wires every
 * Dependencies hook to shared fixture state: a volume map, a counter of open staged copies, the
 * names of verifications in the order they ran, and a fault switch. Each test then reads files,
 * volumes, gate counters and runner calls to check what a successful run, a refusal, a rollback or
 * a killed run leaves behind. The last tests call RestoreFile, CheckWorkspaceIntegrity and
 * CheckpointPath directly.
 */
#include "restore/restore.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/testing.h"

#include "authconfig/store.h"
#include "base/format.h"
#include "config/testing/fixture.h"
#include "dockerstep/fake_runner.h"
#include "lifecycle/lock.h"
#include "safeio/files.h"

namespace krv::restore {
namespace {

using dockerstep::testing::Call;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Ok;

// A path that cannot be opened yields an empty string, because streaming a buffer that has no file
// open inserts nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow a symlink, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using StringReader = backup::testing::StringSource;

// Size is left unset here; FakeArchive fills it in from bytes.
struct Payload {
  EntryMeta entry;
  std::string bytes;
};

// Every live copy adds one to a counter shared with the fixture, and the first Close takes it away
// again. A copy destroyed without Close leaves the counter above zero, which is how tests prove
// every staged copy was closed.
class FakeStaged final : public StagedArchive {
 public:
  FakeStaged(std::map<std::string, std::string> members, int* open) : members_(std::move(members)), open_(open) {
    ++*open_;
  }
  // Fails the way a verified archive lacking the member would, with the member path in the
  // message.
  base::Result<std::unique_ptr<PayloadReader>> OpenMember(const std::string& path) override {
    auto it = members_.find(path);
    if (it == members_.end()) return base::Fail(base::Sprintf("verified archive is missing %q", path));
    return std::unique_ptr<PayloadReader>(new StringReader(it->second));
  }
  // A second Close returns success without decrementing, so closing twice cannot push the counter
  // below the true number.
  base::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    --*open_;
    return {};
  }

 private:
  std::map<std::string, std::string> members_;
  int* open_;
  bool closed_ = false;
};

// Entries keep the order the payloads were given, and each entry's Size is set to its byte length.
// A fixed RequiredBytes of 10 stays far under the 2^40 the fixture reports as free.
class FakeArchive final : public VerifiedArchive {
 public:
  FakeArchive(std::vector<Payload> payloads, std::vector<backup::VolumeMetadata> volumes, int* open)
      : volumes_(std::move(volumes)), open_(open) {
    for (auto& p : payloads) {
      p.entry.Size = static_cast<std::int64_t>(p.bytes.size());
      entries_.push_back(p.entry);
      members_[p.entry.Path] = p.bytes;
    }
  }
  const std::vector<EntryMeta>& Entries() const override { return entries_; }
  const std::vector<backup::VolumeMetadata>& Volumes() const override { return volumes_; }
  std::uint64_t RequiredBytes() const override { return 10; }
  std::string Digest() const override { return std::string(64, 'd'); }
  std::string StagingRoot() const override { return "/staging"; }
  base::Result<std::unique_ptr<StagedArchive>> Stage(const base::Context&) override {
    return std::unique_ptr<StagedArchive>(new FakeStaged(members_, open_));
  }
  // Both copies count against the same open counter. The cast assumes other is also a FakeArchive,
  // which holds for every pairing made in these tests.
  base::Result<std::pair<std::unique_ptr<StagedArchive>, std::unique_ptr<StagedArchive>>> StageWith(
      const base::Context&, VerifiedArchive& other) override {
    return std::pair(std::unique_ptr<StagedArchive>(new FakeStaged(members_, open_)),
                     std::unique_ptr<StagedArchive>(
                         new FakeStaged(dynamic_cast<FakeArchive&>(other).members_, open_)));
  }
  void CloseArchive() override {}

 private:
  std::vector<EntryMeta> entries_;
  std::vector<backup::VolumeMetadata> volumes_;
  std::map<std::string, std::string> members_;
  int* open_;
};

// A plain installation file at mode 0644. Its Size is filled in once FakeArchive sees the payload.
EntryMeta FileEntry(const std::string& path) {
  EntryMeta e;
  e.Path = path;
  e.Kind = "file";
  e.Owner = "installation";
  e.Mode = 0644;
  return e;
}

// For "sessions" this gives path "volumes/sessions.tar" and owner "volume:sessions". The path
// matches the step name "replace volumes/sessions.tar".
EntryMeta VolumeEntry(const std::string& logical) {
  EntryMeta e;
  e.Path = "volumes/" + logical + ".tar";
  e.Kind = "volume";
  e.Owner = "volume:" + logical;
  e.LogicalName = logical;
  e.Mode = 0600;
  return e;
}

using backup::testing::Contains;
using backup::testing::HealthyPs;

// An installation on disk, a fake Docker whose volumes are a map, and every
// restore collaborator wired to both.
class RestoreFixture : public ::testing::Test {
 protected:
  // The env file is read once here so tests can tell the old content from the restored content.
  // The Docker volume starts holding "old-volume".
  void SetUp() override {
    auto fx = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(fx) << fx.error().Message();
    fixture_ = std::move(*fx);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
    original_env_ = ReadFile(installation_.EnvFile);
    volumes_["korvane_sessions"] = "old-volume";
    runner_ = std::make_unique<FakeRunner>([this](const Call& call) { return Answer(call); });
    BuildDeps();
  }

  // A ps reply of "[]" makes the installation look stopped, and HealthyPs makes it look running.
  // The gate answers its own commands first. An empty session inventory means no active sessions.
  // Any other command succeeds with no output.
  compose::Outcome Answer(const Call& call) {
    const auto& a = call.args;
    if (Contains(a, "ps")) return Ok(running_ ? HealthyPs() : "[]");
    if (auto reply = gate_.Answer(a)) return *reply;
    if (Contains(a, "session-inventory")) return Ok("[]");
    return Ok("");
  }

  // The candidate appends a line to the env file and adds a current-image override that the
  // installation does not yet have. It also carries new content for the sessions volume.
  std::vector<Payload> Candidate() {
    return {{FileEntry("configuration/environment/operator.env"), original_env_ + "# restored\n"},
            {FileEntry("configuration/generated/current-image.yaml"), "services: {}\n"},
            {VolumeEntry("sessions"), "new-volume"}};
  }

  // Each hook records into or reads from the fixture's fields. Tests may overwrite single hooks
  // after SetUp.
  void BuildDeps() {
    deps_.preflight = [this](const base::Context&, const config::Installation&, const PreflightRequest&)
        -> base::Result<std::unique_ptr<VerifiedArchive>> {
      return std::unique_ptr<VerifiedArchive>(new FakeArchive(Candidate(), volume_meta_, &open_staged_));
    };
    // The capture holds only the env file and the volume, never the override. A rollback must
    // therefore remove the override the restore created, not merely overwrite it.
    deps_.checkpoint = [this](const base::Context&, const lifecycle::Transaction& tx,
                              const config::Installation& inst, const backup::CreateRequest& request)
        -> base::Result<backup::Result> {
      EXPECT_TRUE(lifecycle::Verify(tx, inst));
      EXPECT_TRUE(request.IncludeSecrets && request.Confirm && !request.Drain && request.Checkpoint);
      // The checkpoint captures the state as it is now.
      checkpoint_payloads_ = {{FileEntry("configuration/environment/operator.env"), ReadFile(inst.EnvFile)},
                              {VolumeEntry("sessions"), volumes_["korvane_sessions"]}};
      // The file goes at a fixed name, so a killed run's checkpoint can be found and removed by
      // the parent.
      checkpoint_path_ = inst.ControlDirectory() + "/restore-checkpoint-test.zip";
      if (auto st = safeio::WriteCanonicalNewFile(checkpoint_path_, "checkpoint", 0600); !st) {
        return base::Fail(st.error());
      }
      return backup::Result{checkpoint_path_, ""};
    };
    // Recovery reopens exactly the payloads captured at checkpoint time, and the path must be the
    // one the checkpoint returned.
    deps_.prepareRecovery = [this](const base::Context&, const config::Installation&, const std::string& path)
        -> base::Result<std::unique_ptr<VerifiedArchive>> {
      EXPECT_EQ(path, checkpoint_path_);
      return std::unique_ptr<VerifiedArchive>(
          new FakeArchive(checkpoint_payloads_, volume_meta_, &open_staged_));
    };
    deps_.requireAuthProjection = [] { return base::Status{}; };
    // Uses the real removal, so Exists(checkpoint_path_) shows whether the checkpoint was
    // destroyed.
    deps_.cleanupCheckpoint = DestroyCheckpoint;
    // The real lifecycle lock leaves an owner file in the control directory until the transaction
    // ends.
    deps_.acquireTransaction = [](const config::Installation& inst) {
      return lifecycle::AcquireTransaction(inst.ControlDirectory());
    };
    deps_.runner = runner_.get();
    // Never used for I/O, because restoreVolume below is replaced with an in-memory version.
    deps_.streamer = &unused_streamer_;
    // A no-op, so bounded retries run without waiting.
    deps_.sleep = [](std::chrono::seconds) {};
    // Writes straight to the resolved target through RestoreFilePayload, without the
    // authentication lock path of RestoreFile.
    deps_.restoreFile = [this](const base::Context&, const config::Installation&,
                               const ResolvedEntry& resolved, PayloadReader& payload) {
      return RestoreFilePayload(resolved.Target, resolved.Entry, payload, random_);
    };
    // Drains the payload in 64-byte reads until a zero-length read and stores it under the Docker
    // name. "sessions" lands in volumes_["korvane_sessions"].
    deps_.restoreVolume = [this](const base::Context&, const config::Installation&,
                                 const backup::VolumeMetadata& volume, PayloadReader& tar) -> base::Status {
      std::string data;
      char buf[64];
      while (true) {
        auto n = tar.Read(buf, sizeof buf);
        if (!n) return base::Fail(n.error());
        if (*n == 0) break;
        data.append(buf, *n);
      }
      volumes_[volume.Name] = data;
      return {};
    };
    deps_.resetAuthenticationState = [this](const base::Context&, compose::Runner&,
                                            const config::Installation&) -> base::Status {
      ++resets_;
      return {};
    };
    // The named verification fails while failures_left_ is positive. With 1, the restore's own
    // check fails and the rollback's check passes. With 2, both fail.
    for (const char* name : {"health", "doctor", "pi", "workspace"}) {
      deps_.verify[name] = [this, name = std::string(name)](const base::Context&, compose::Runner&,
                                                          const config::Installation&) -> base::Status {
        verified_.push_back(name);
        if (name == fail_verification_ && failures_left_ > 0) {
          --failures_left_;
          return base::Fail("registry fingerprint differs");
        }
        return {};
      };
    }
    // 2^40 bytes free, far above RequiredBytes, so the space check never refuses.
    deps_.freeBytes = [](const std::string&) -> base::Result<std::uint64_t> { return 1ULL << 40; };
    deps_.reload = config::Load;
    // A 1 ms poll keeps the health wait after a restart short.
    deps_.restart.regenerate = [](const config::Installation&) { return base::Status{}; };
    deps_.restart.health.PollInterval = std::chrono::milliseconds(1);
  }

  // Passes --yes and no --drain.
  base::Status Run() {
    return Restore(base::Context::Background(), "/backups/a.zip", true, false, installation_, deps_);
  }

  // Collects the argument vectors of runner calls that contain word. This is used to count stop,
  // start and exec calls.
  std::vector<std::vector<std::string>> CallsWith(const std::string& word) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : runner_->Calls()) {
      if (Contains(call.args, word)) out.push_back(call.args);
    }
    return out;
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  config::Installation installation_;
  std::string original_env_;
  std::map<std::string, std::string> volumes_;
  // Logical name "sessions" maps to Docker volume "korvane_sessions".
  std::vector<backup::VolumeMetadata> volume_meta_ = {{"sessions", "korvane_sessions", "local", {}}};
  std::vector<Payload> checkpoint_payloads_;
  std::string checkpoint_path_;
  std::unique_ptr<FakeRunner> runner_;
  backup::ExecStreamer unused_streamer_{"/nonexistent"};
  base::SystemRandom random_;
  Dependencies deps_;
  // Rises on each FakeStaged created and falls on each first Close.
  int open_staged_ = 0;
  int resets_ = 0;
  bool running_ = false;
  backup::testing::FakeGate gate_;
  std::string fail_verification_;
  int failures_left_ = 0;
  std::vector<std::string> verified_;
};

// With ps answering "[]" the installation is stopped, so the restore runs offline. All four
// verifications run, in the order health, doctor, pi, workspace.
TEST_F(RestoreFixture, StoppedInstallationIsRestoredOfflineAndCheckpointDestroyed) {
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_ + "# restored\n");
  EXPECT_EQ(ReadFile(installation_.CurrentImageOverridePath()), "services: {}\n");
  EXPECT_EQ(volumes_["korvane_sessions"], "new-volume");
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(verified_, (std::vector<std::string>{"health", "doctor", "pi", "workspace"}));
  EXPECT_FALSE(Exists(checkpoint_path_));
  EXPECT_EQ(open_staged_, 0);
  // No owner file means the transaction lock was released.
  EXPECT_FALSE(Exists(installation_.ControlDirectory() + "/" + lifecycle::kOwnerFileName));
  // No operator command, stop or start on a stopped installation.
  EXPECT_TRUE(CallsWith("exec").empty());
  EXPECT_TRUE(CallsWith("stop").empty());
  EXPECT_TRUE(CallsWith("start").empty());
}

// The runner is rebuilt each pass so that call counts cover that pass only. One workspace failure
// fails the restore, and the rollback's workspace check then passes.
TEST_F(RestoreFixture, FailedVerificationPutsCheckpointBackAndReportsBothErrors) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    running_ = running;
    fail_verification_ = "workspace";
    failures_left_ = 1;
    resets_ = 0;
    runner_ = std::make_unique<FakeRunner>([this](const Call& call) { return Answer(call); });
    deps_.runner = runner_.get();
    auto st = Run();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("restore verification workspace: registry fingerprint differs"),
              std::string::npos)
        << st.error().Message();
    // The rollback put the checkpoint content back for both the file and the volume.
    EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_);
    EXPECT_EQ(volumes_["korvane_sessions"], "old-volume");
    // The restore created the override; the checkpoint had none, so it is gone again.
    EXPECT_FALSE(Exists(installation_.CurrentImageOverridePath()));
    EXPECT_FALSE(Exists(checkpoint_path_));
    EXPECT_EQ(open_staged_, 0);
    // One reset follows the restore's replacements and a second follows the rollback's.
    EXPECT_EQ(resets_, 2);
    if (running) {
      // Restarted after the restore and again after the rollback, then reopened.
      EXPECT_EQ(CallsWith("start").size(), 2u);
      EXPECT_EQ(gate_.deactivations, 1);
      EXPECT_FALSE(gate_.closed);
    }
  }
}

// Two pi failures make the rollback's verification fail too. The error then names both the restore
// step and the recovery checkpoint.
TEST_F(RestoreFixture, FailedRecoveryIsJoinedAndCheckpointStillDestroyed) {
  fail_verification_ = "pi";
  failures_left_ = 2;
  running_ = true;
  auto st = Run();
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  EXPECT_NE(msg.find("restore verification pi"), std::string::npos) << msg;
  EXPECT_NE(msg.find("restore recovery checkpoint: "), std::string::npos) << msg;
  // The checkpoint is destroyed even though recovery failed.
  EXPECT_FALSE(Exists(checkpoint_path_));
  // Neither restored nor checkpointed: the gate stays closed.
  EXPECT_EQ(gate_.deactivations, 0);
  EXPECT_TRUE(gate_.closed);
}

// A gate open before the run is closed and reopened, giving one deactivation. A gate already
// closed is left closed, with no deactivation. Either way the running installation is stopped
// exactly once.
TEST_F(RestoreFixture, RunningInstallationReopensOnlyAGateItClosed) {
  struct Case {
    bool closed_before;
    int deactivations;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.closed_before);
    running_ = true;
    gate_.closed = c.closed_before;
    gate_.deactivations = 0;
    auto st = Run();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(gate_.deactivations, c.deactivations);
    EXPECT_EQ(gate_.closed, c.closed_before);
    EXPECT_EQ(CallsWith("stop").size(), 1u);
    // A restore that created the override leaves it for the next round.
    std::filesystem::remove(installation_.CurrentImageOverridePath());
    runner_ = std::make_unique<FakeRunner>([this](const Call& call) { return Answer(call); });
    deps_.runner = runner_.get();
  }
}

// One running session in the inventory refuses without --drain, before the checkpoint or a stop.
// The gate still records one deactivation.
TEST_F(RestoreFixture, ActiveSessionsRefuseBeforeAnyChange) {
  running_ = true;
  runner_ = std::make_unique<FakeRunner>([this](const Call& call) {
    if (Contains(call.args, "session-inventory")) return Ok(R"([{"status":"running"}])");
    return Answer(call);
  });
  deps_.runner = runner_.get();
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(backup::ErrActiveSessionsRequireDrain()));
  EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_);
  EXPECT_FALSE(Exists(checkpoint_path_));
  EXPECT_EQ(gate_.deactivations, 1);
  EXPECT_TRUE(CallsWith("stop").empty());
}

// reload moves EnvFile after the descriptor is replaced. With no checkDescriptor hook set, this is
// caught only after replacement, and the rollback restores the env file.
TEST_F(RestoreFixture, DescriptorThatMovesTheInstallationRollsBack) {
  deps_.reload = [](const std::string& path) -> base::Result<config::Installation> {
    auto loaded = config::Load(path);
    if (!loaded) return loaded;
    loaded->EnvFile = "/elsewhere/operator.env";
    return loaded;
  };
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("changes the installation's paths"), std::string::npos);
  EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_);
  EXPECT_FALSE(Exists(checkpoint_path_));
}

// An entry with no declared host target fails target resolution. No file or volume changes, no
// checkpoint is written and no staged copy stays open.
TEST_F(RestoreFixture, UndeclaredTargetIsRefusedBeforeAnyChange) {
  deps_.preflight = [this](const base::Context&, const config::Installation&, const PreflightRequest&)
      -> base::Result<std::unique_ptr<VerifiedArchive>> {
    auto payloads = Candidate();
    payloads.push_back({FileEntry("configuration/other/x.yaml"), "x"});
    return std::unique_ptr<VerifiedArchive>(new FakeArchive(payloads, volume_meta_, &open_staged_));
  };
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore file target is not declared");
  EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_);
  EXPECT_EQ(volumes_["korvane_sessions"], "old-volume");
  EXPECT_FALSE(Exists(checkpoint_path_));
  EXPECT_EQ(open_staged_, 0);
}

// A missing --yes is reported first, even with every dependency set. Clearing one required hook,
// reload, then gives the incomplete-dependencies error.
TEST_F(RestoreFixture, ArgumentsAndDependenciesAreCheckedFirst) {
  auto st = Restore(base::Context::Background(), "/a.zip", false, false, installation_, deps_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRestoreRequiresYes()));
  deps_.reload = nullptr;
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore dependencies are incomplete");
}

// A restore killed after each durable step leaves every installation file
// whole (old or new content), keeps the checkpoint once it exists, and the
// next run refuses while the dead run's lock is in place.
TEST_F(RestoreFixture, KilledAtEachStepLeavesWholeFilesAndTheNextRunRefuses) {
  // The steps run in the order the transaction takes them. "checkpoint" comes first, so a
  // checkpoint exists at every kill point.
  const std::vector<std::string> steps = {
      "checkpoint", "stage candidate", "stage checkpoint", "mutated",
      "replace configuration/environment/operator.env", "replace volumes/sessions.tar",
      "reset authentication state", "verify"};
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    // Each round starts from the original env file and no override.
    std::filesystem::remove(installation_.CurrentImageOverridePath());
    ASSERT_TRUE(config::testing::InstallationFixture::WriteFile(installation_.EnvFile, original_env_, 0644));
    // _exit ends the child with no destructors or atexit handlers, leaving the lock and the
    // checkpoint as a kill would.
    deps_.afterStep = [&](std::string_view at) {
      if (at == step) ::_exit(0);
    };
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // If Run returns without reaching the step, the child exits with 3, which fails the
    // exit-status assertion below.
    if (pid == 0) {
      (void)Run();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the step was never reached";
    const std::string env = ReadFile(installation_.EnvFile);
    // Each replacement is all or nothing, so the file holds either the whole old content or the
    // whole new content.
    EXPECT_TRUE(env == original_env_ || env == original_env_ + "# restored\n");
    // The checkpoint of the dead run is still there to put back by hand.
    EXPECT_TRUE(Exists(installation_.ControlDirectory() + "/restore-checkpoint-test.zip"));
    deps_.afterStep = nullptr;
    // The dead child's owner file still holds the lock, so a fresh run is refused with
    // ErrLockBusy.
    auto again = Run();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(lifecycle::ErrLockBusy())) << again.error().Message();
    // Removing the owner file and the checkpoint clears the way for the next step's round.
    std::filesystem::remove(installation_.ControlDirectory() + "/" + lifecycle::kOwnerFileName);
    std::filesystem::remove(installation_.ControlDirectory() + "/restore-checkpoint-test.zip");
  }
}

// The installation is reloaded after projection is enabled, so Restore sees projected
// authentication. The candidate then carries an external auth.yaml secret.
TEST_F(RestoreFixture, ProjectedAuthenticationNeedsRootBeforeTheCheckpoint) {
  ASSERT_TRUE(fixture_->EnableRuntimeProjection());
  ASSERT_TRUE(fixture_->Write());
  auto loaded = config::Load(fixture_->descriptor_path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  installation_ = *loaded;
  original_env_ = ReadFile(installation_.EnvFile);
  deps_.preflight = [this](const base::Context&, const config::Installation&, const PreflightRequest&)
      -> base::Result<std::unique_ptr<VerifiedArchive>> {
    EntryMeta auth;
    auth.Path = "authentication-secrets/000-auth.yaml";
    auth.Kind = "external-secret";
    auth.Owner = "authentication-configuration";
    auth.SourcePath = fixture_->auth_dir + "/auth.yaml";
    auth.Mode = 0600;
    auto payloads = Candidate();
    payloads.push_back({auth, "mode: local\n"});
    return std::unique_ptr<VerifiedArchive>(new FakeArchive(payloads, volume_meta_, &open_staged_));
  };
  // The wrapper only records whether a checkpoint was attempted; the refusal must come before one.
  bool checkpointed = false;
  auto checkpoint = deps_.checkpoint;
  deps_.checkpoint = [&](const base::Context& c, const lifecycle::Transaction& tx,
                         const config::Installation& inst, const backup::CreateRequest& r) {
    checkpointed = true;
    return checkpoint(c, tx, inst, r);
  };
  deps_.requireAuthProjection = [] {
    return base::Status(base::Fail("projected authentication restore requires root"));
  };
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "projected authentication restore requires root");
  EXPECT_FALSE(checkpointed);
  EXPECT_EQ(ReadFile(installation_.EnvFile), original_env_);
}

// auth.yaml is replaced only while its directory's writer lock is free.
TEST_F(RestoreFixture, AuthenticationFilesWaitForTheWriterLock) {
  EntryMeta entry;
  entry.Path = "authentication-secrets/000-auth.yaml";
  entry.Kind = "external-secret";
  entry.Owner = "authentication-configuration";
  entry.SourcePath = fixture_->auth_dir + "/auth.yaml";
  entry.Size = 5;
  entry.Mode = 0600;
  auto resolved = ResolveTargets(installation_, {entry});
  ASSERT_TRUE(resolved) << resolved.error().Message();
  {
    auto held = authconfig::AcquireLock(base::Context::Background(), fixture_->auth_dir);
    ASSERT_TRUE(held);
    StringReader payload("mode\n");
    // The 100 ms timeout bounds the wait for the held lock. The replacement fails and no auth.yaml
    // is created.
    auto blocked = RestoreFile(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                               installation_, resolved->front(), payload, random_);
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(Exists(entry.SourcePath));
  }
  StringReader payload("mode\n");
  auto restored = RestoreFile(base::Context::Background(), installation_, resolved->front(), payload, random_);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(ReadFile(entry.SourcePath), "mode\n");
}

// A zero-workspace uninitialized reply passes, but an uninitialized reply with workspaces does
// not. Not-ready and malformed fingerprints fail integrity. An unknown field or an empty reply is
// reported as an invalid result rather than a failed check.
TEST(WorkspaceIntegrityTest, Replies) {
  const std::string fp = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"ready":true,"state":"active","workspaces":3,"fingerprint":")" + fp + "\"}", ""},
      {R"({"ready":true,"state":"uninitialized","workspaces":0,"fingerprint":")" + fp + "\"}", ""},
      {R"({"ready":true,"state":"uninitialized","workspaces":2,"fingerprint":")" + fp + "\"}",
       "restored workspace registry did not pass integrity validation"},
      {R"({"ready":false,"state":"active","workspaces":3,"fingerprint":")" + fp + "\"}",
       "restored workspace registry did not pass integrity validation"},
      {R"({"ready":true,"state":"active","workspaces":3,"fingerprint":"sha256:AB"})",
       "restored workspace registry did not pass integrity validation"},
      {R"({"ready":true,"state":"active","workspaces":3,"fingerprint":")" + fp + R"(","extra":1})",
       "restored workspace registry returned an invalid result"},
      {"", "restored workspace registry returned an invalid result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto st = CheckWorkspaceIntegrity(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Random bytes that repeat one fixed byte make the suffix deterministic, so the whole path, stamp
// and suffix together, can be compared exactly.
TEST(CheckpointPathTest, StampAndRandomSuffix) {
  auto inst = config::testing::MinimalInstallation("/srv/k");
  struct FixedRandom final : base::RandomSource {
    base::Result<std::string> Bytes(std::size_t n) override { return std::string(n, '\x01'); }
  } random;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)) +
                 std::chrono::nanoseconds(123456789);
  auto path = CheckpointPath(inst, t, random);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, inst.ControlDirectory() +
                       "/restore-checkpoint-20250102T030405.123456789Z-0101010101010101.zip");
}

}  // namespace
}  // namespace krv::restore
