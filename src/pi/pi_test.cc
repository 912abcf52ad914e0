/*
 * Tests the Pi lifecycle from the bottom up. It starts with state files, the lifecycle lock and
 * image overrides, then version and reference parsing, then probes and the maintenance gate
 * against ScriptRunner's queued replies, and finally whole update, rollback and restart operations
 * against FakeCore. The crash tests fork a child that runs an operation and exits right after its
 * n-th durable step. The parent then checks that recovery or rollback from the state left behind
 * succeeds, and raises n until the operation finishes without crashing. CountingClock makes waits
 * instant while counting them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "pi/command.h"
#include "pi/errors.h"
#include "pi/fake_core_test.h"
#include "pi/operations.h"
#include "pi/probes.h"
#include "pi/state.h"
#include "pi/version.h"

namespace krv::pi {
namespace {

namespace fs = std::filesystem;
using testing::FakeCore;
using testing::json;

class CountingClock final : public base::Clock {
 public:
  // Sleep returns true at once. Retry loops therefore run at full speed, and the test can assert
  // how many waits they made.
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const base::Context&, std::chrono::steady_clock::duration) override {
    ++sleeps;
    return true;
  }
  int sleeps = 0;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. The
    // destructor removes the whole tree.
    char tmpl[] = "/tmp/krv-pi-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

State SampleState() {
  // Builds a complete recovery state in the recreated phase, with one mount and a fingerprint
  // computed from that mount. Tests change one field at a time to probe validation.
  State s;
  s.Transaction = "0123456789abcdef";
  s.Phase = std::string(phase::kRecreated);
  s.Target = {"1.2.3", "build"};
  s.Previous.ID = "sha256:old";
  s.Previous.Reference = PreviousTag(s.Transaction);
  s.Previous.Mounts = {Mount{"volume", "pi-home", MountSourceHash("/v"), "/home/korv/.pi", true, "", {}}};
  s.Previous.MountFingerprint = MountFingerprint(s.Previous.Mounts);
  s.Previous.ConfigurationSHA256 = "abc";
  s.MutationStarted = true;
  return s;
}

// --- state files, lock, overrides -------------------------------------------

TEST(PiState, RoundTripAndCorruptFiles) {
  TempDir dir;
  CountingClock clock;
  base::SystemRandom random;
  const std::string path = dir.path + "/control/update-state.json";
  State state = SampleState();
  // The "control" directory does not exist yet, so this also shows that WriteState creates it.
  ASSERT_TRUE(WriteState(path, state, clock, random));
  auto read = ReadState(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Phase, "recreated");
  EXPECT_TRUE(read->MutationStarted);
  EXPECT_EQ(read->Previous.Mounts.size(), 1u);
  // Only the owner may read and write the file, i.e. mode 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = ReadAll(path);
  ASSERT_EQ(text.back(), '\n');
  // The text is indented JSON that ends in a newline, with format version 4 as a top-level field.
  EXPECT_NE(text.find("\n  \"version\": 4"), std::string::npos);

  json good = json::parse(text);
  // Each case copies the good document and changes one thing, so the expected message is due to
  // that change alone.
  auto with = [&](auto f) {
    json j = good;
    f(j);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {text.substr(0, text.size() / 2), "update recovery state is invalid"},
      {"[]", "update recovery state is invalid"},
      {with([](json& j) { j["version"] = 3; }), "update recovery state is incomplete"},
      {with([](json& j) { j["previous"]["id"] = ""; }), "update recovery state is incomplete"},
      {with([](json& j) { j["previous"]["mounts"][0]["rw"] = false; }),
       "update recovery state mount fingerprint is invalid"},
      {with([](json& j) { j["phase"] = 7; }), "update recovery state is invalid"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseState(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
  // A missing file keeps ErrNotExist in its chain, while the symlink refusal below must not. This
  // lets callers tell absence apart from a refused file.
  EXPECT_TRUE(ReadState(dir.path + "/control/absent.json").error().Is(ErrNotExist()));
  // A link in place of the state file is refused, not followed.
  const std::string link = dir.path + "/control/linked.json";
  fs::create_symlink(path, link);
  auto linked = ReadState(link);
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().Is(ErrNotExist()));
}

TEST(PiState, IncompleteStateIsNeverWrittenAndNoTemporaryIsLeft) {
  TempDir dir;
  CountingClock clock;
  base::SystemRandom random;
  const std::string path = dir.path + "/update-state.json";
  State state = SampleState();
  // With the previous reference cleared the state is incomplete, and the write is refused before
  // the target exists.
  state.Previous.Reference.clear();
  auto written = WriteState(path, state, clock, random);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "refusing to write incomplete update recovery state");
  EXPECT_FALSE(fs::exists(path));
  // A directory in the target's place fails the rename; the temporary goes.
  fs::create_directory(path);
  state = SampleState();
  ASSERT_FALSE(WriteState(path, state, clock, random));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(PiState, LockFailsAtOnceWhileHeld) {
  TempDir dir;
  CountingClock clock;
  base::SystemRandom random;
  const std::string path = dir.path + "/c/update-state.json";
  // The lock lives beside the state file, and its owner record names the holding process id.
  auto first = AcquireLock(path, clock, random);
  ASSERT_TRUE(first);
  auto owner = json::parse(ReadAll(dir.path + "/c/pi-lifecycle.lock.owner.json"));
  EXPECT_EQ(owner["pid"], ::getpid());
  // The child asks with a different state file in the same directory and must get ErrPiLockBusy at
  // once, not wait. This shows the lock covers the whole control directory.
  pid_t child = ::fork();
  if (child == 0) {
    auto second = AcquireLock(dir.path + "/c/restart-state.json", clock, random);
    // The exit status carries the child's verdict: 0 only when the second acquisition failed as
    // busy.
    _exit(!second && second.error().Is(ErrPiLockBusy()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Release removes the owner record, after which the same path can be locked again.
  ASSERT_TRUE(first->Release());
  EXPECT_FALSE(fs::exists(dir.path + "/c/pi-lifecycle.lock.owner.json"));
  EXPECT_TRUE(AcquireLock(path, clock, random));
}

TEST(PiState, OverrideFilesAndPromotion) {
  TempDir dir;
  base::SystemRandom random;
  const std::string source = dir.path + "/pi-lifecycle-x.yaml";
  const std::string target = dir.path + "/current-image.yaml";
  ASSERT_TRUE(WriteLifecycleOverride(source, "korvane-core:krv-x-candidate", random));
  // The same quoted image is written for both core and workspace-maintenance.
  EXPECT_EQ(ReadAll(source),
            "services:\n  core:\n    image: \"korvane-core:krv-x-candidate\"\n"
            "  workspace-maintenance:\n    image: \"korvane-core:krv-x-candidate\"\n");
  EXPECT_EQ(*ReadLifecycleOverride(source), "korvane-core:krv-x-candidate");
  // An unquoted image, an override with no core service and an escaped newline in the image are
  // all rejected.
  EXPECT_EQ(ParseLifecycleOverride("services:\n  core:\n    image: korvane-core:x\n").error().Message(),
            "lifecycle image override is invalid");
  EXPECT_EQ(ParseLifecycleOverride("services: {}\n").error().Message(),
            "lifecycle image override has no core image");
  EXPECT_EQ(ParseLifecycleOverride("    image: \"a\\nb\"\n").error().Message(),
            "lifecycle image override is invalid");

  // A rename whose acknowledgement is lost after the target changed.
  auto lost_ack = [](const std::string& from, const std::string& to, const std::string& d) {
    (void)DurableReplace(from, to, d);
    return base::Status(base::Fail("fsync failed"));
  };
  // lost_ack performs the real replace and then reports failure, so the target has changed while
  // the caller is told it failed. Promotion must then ask for recovery instead of reporting a
  // plain failure.
  auto promoted = PromoteLifecycleOverrideWith(source, target, "korvane-core:krv-x-candidate", lost_ack);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(RecoveryRequired(promoted.error()));
  EXPECT_EQ(promoted.error().Message(),
            "lifecycle image override changed but durability was not acknowledged: recovery required");
  ASSERT_TRUE(WriteLifecycleOverride(source, "other", random));
  // The target's directory does not exist, so the replace fails without changing anything and the
  // plain promotion error is returned.
  auto failed = PromoteLifecycleOverrideWith(source, dir.path + "/missing/x.yaml", "other", DurableReplace);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "lifecycle image override could not be promoted durably");
  EXPECT_TRUE(PromoteLifecycleOverrideWith(source, target, "other", DurableReplace));
}

TEST(PiState, MountIdentity) {
  Mount a{"volume", "data", MountSourceHash("/a"), "/data", true, "", {}};
  // Options are a NUL-separated string. The explicit length 12 keeps the embedded NULs, where the
  // constructor taking only a char pointer would stop at the first NUL.
  Mount b{"bind", "", MountSourceHash("/b"), "/b", false, std::string("ro\0rprivate\0", 12), {}};
  // Order does not matter, neither for comparison nor for the fingerprint. A repeated mount does
  // not stand in for a different one, so {a, a} does not match {a, b}.
  EXPECT_TRUE(SameMounts({a, b}, {b, a}));
  EXPECT_EQ(MountFingerprint({a, b}), MountFingerprint({b, a}));
  Mount a_ro = a;
  a_ro.RW = false;
  EXPECT_FALSE(SameMounts({a, b}, {a_ro, b}));
  EXPECT_FALSE(SameMounts({a, a}, {a, b}));
  // On linux a bind source gets no aliases. On darwin the /host_mnt path aliases the plain host
  // path, so the two mounts below match.
  EXPECT_TRUE(MountSourceAliases("bind", "/Users/x", "linux").empty());
  Mount mac{"bind", "", MountSourceHash("/host_mnt/Users/x"), "/x", true, "", {}};
  mac.Aliases = MountSourceAliases("bind", "/host_mnt/Users/x", "darwin");
  Mount plain{"bind", "", MountSourceHash("/Users/x"), "/x", true, "", {}};
  EXPECT_TRUE(SameMounts({plain}, {mac}));
}

// --- versions and references ---------------------------------------------------

TEST(PiVersion, StrictSemanticVersionsAndOrder) {
  // Build metadata may hold leading zeros, as in "build.01". The bad cases below cover leading
  // zeros in numeric parts or numeric prerelease identifiers, a "v" prefix, surrounding space, and
  // an empty prerelease or build.
  for (const char* good : {"1.2.3", "0.0.0", "1.2.3-rc.1", "1.2.3+build.01", "10.20.30-alpha-1"}) {
    EXPECT_TRUE(ParseSemanticVersion(good)) << good;
  }
  for (const char* bad : {"1.0", "01.2.3", "1.2.3-rc.01", "v1.2.3", " 1.2.3", "1.2.3-", "1.2.3+"}) {
    auto v = ParseSemanticVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), "Pi version must be a strict semantic version");
  }
  // Keys are ordered numerically, not as text: 1.10.0 beats 1.9.0 and 10.0.0 beats 2.0.0.
  // Prereleases are not picked, and the value under each key is ignored. The tie between 1.0.0+a
  // and 1.0.0+b resolves to 1.0.0+a.
  EXPECT_EQ(*LatestStableFromDocument(R"({"versions":{"1.9.0":{},"1.10.0":{},"1.10.0-rc.1":{}}})"), "1.10.0");
  EXPECT_EQ(*LatestStableFromDocument(R"({"versions":{"10.0.0":1,"2.0.0":null}})"), "10.0.0");
  EXPECT_EQ(*LatestStableFromDocument(R"({"versions":{"1.0.0+a":1,"1.0.0+b":2}})"), "1.0.0+a");
  EXPECT_EQ(LatestStableFromDocument(R"({"versions":{"1.0":{}}})").error().Message(),
            "Pi registry response contains an invalid semantic version key");
  EXPECT_EQ(LatestStableFromDocument(R"({"versions":{"2.0.0-rc.1":{}}})").error().Message(),
            "Pi registry contains no stable semantic version");
  EXPECT_EQ(LatestStableFromDocument(R"({"versions":{}} x)").error().Message(), "Pi registry response is invalid");
  // Trailing text and nesting 100000 levels deep are both reported as an invalid response.
  EXPECT_EQ(LatestStableFromDocument(std::string(100000, '[')).error().Message(), "Pi registry response is invalid");

  // An explicit version, prerelease included, is returned as given with a null client. Only an
  // empty version needs the registry client.
  EXPECT_EQ(*ResolveRequestedVersion(base::Context::Background(), "1.2.3-rc.1", "", nullptr), "1.2.3-rc.1");
  EXPECT_EQ(ResolveRequestedVersion(base::Context::Background(), "", "", nullptr).error().Message(),
            "Pi registry client is unavailable");
  // A blank dependency value counts as no declaration. A declared dependency yields the package
  // name, not its version.
  EXPECT_EQ(ParseRuntimePackageManifest(R"({"dependencies":{"@earendil-works/pi-coding-agent":" "}})")
                .error()
                .Message(),
            "Pi runtime package manifest does not declare the Pi dependency");
  EXPECT_EQ(*ParseRuntimePackageManifest(R"({"dependencies":{"@earendil-works/pi-coding-agent":"1.2.3"}})"),
            "@earendil-works/pi-coding-agent");
}

TEST(PiReference, CanonicalDigestReferences) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in, out;
  } good[] = {
      {"docker.io/library/busybox@" + digest, "busybox@" + digest},
      {"ghcr.io/korvane/core:1.2@" + digest, "ghcr.io/korvane/core:1.2@" + digest},
      {"localhost:5000/core@" + digest, "localhost:5000/core@" + digest},
      {"org/core@" + digest, "org/core@" + digest},
      // Found by fuzzing: a path that starts like a host keeps the default
      // registry, so the short form reads back as itself.
      {"docker.io/docker.io/core@" + digest, "docker.io/docker.io/core@" + digest},
  };
  // Each output must be a fixed point: canonicalising it again returns it unchanged.
  for (const Case& c : good) {
    auto r = CanonicalDigestReference(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.out);
    auto again = CanonicalDigestReference(*r);
    ASSERT_TRUE(again) << *r;
    EXPECT_EQ(*again, *r);
  }
  struct Bad {
    std::string in, message;
  } bad[] = {
      {"https://ghcr.io/core@" + digest, "pulled Pi image must be a credential-free canonical sha256 digest reference"},
      {"user:pw//host/core@" + digest, "pulled Pi image must be a credential-free canonical sha256 digest reference"},
      {"Core@" + digest, "pulled Pi image must be a valid canonical sha256 digest reference"},
      {"ghcr.io/korvane/core:1.2", "pulled Pi image must use an immutable sha256 digest"},
      {"core@sha512:" + std::string(128, 'a'), "pulled Pi image must use an immutable sha256 digest"},
  };
  for (const Bad& c : bad) {
    auto r = CanonicalDigestReference(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
  }
}

// --- probes and gate -----------------------------------------------------------

TEST(PiProbes, ConfigurationIdentityMasksEveryOverriddenImage) {
  auto config = [](const std::string& image, const std::string& url) {
    // The two services share one image, so the test can show that both overrides are masked from
    // the hash.
    return json{{"services",
                 {{"core", {{"image", image}, {"environment", {{"KRV_LLM_URL", url}}}}},
                  {"workspace-maintenance", {{"image", image}}}}}}
        .dump();
  };
  auto a = ParseRenderedConfiguration(config("korvane-core:a", "http://llm"));
  auto b = ParseRenderedConfiguration(config("korvane-core:b", "http://llm"));
  auto c = ParseRenderedConfiguration(config("korvane-core:a", "http://other"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Reference, "korvane-core:a");
  // Different images give the same hash, while a different endpoint changes it. The hash thus
  // ignores the overridden images but covers the core environment.
  EXPECT_EQ(a->ConfigurationSHA256, b->ConfigurationSHA256);
  EXPECT_NE(a->ConfigurationSHA256, c->ConfigurationSHA256);
  // An endpoint made only of spaces counts as not configured.
  EXPECT_EQ(ParseRenderedConfiguration(config("x", "  ")).error().Message(),
            "KRV_LLM_URL must be configured before Pi lifecycle operations");
  EXPECT_EQ(ParseRenderedConfiguration(R"({"services":{"core":{}}})").error().Message(),
            "rendered Compose configuration has no core image");
  // An empty mount list is refused, and so is a mount that lacks its remaining fields.
  EXPECT_EQ(ParseMounts("[]", "linux").error().Message(), "core has no persistence mounts to preserve");
  EXPECT_EQ(ParseMounts(R"([{"Type":"bind","Destination":"/x"}])", "linux").error().Message(),
            "core returned incomplete persistence mount data");
}

// Answers each call by its operator verb from a queue of replies.
class ScriptRunner final : public compose::Runner {
 public:
  // Replies are kept per verb. Each call takes the front of its queue, but the last reply is kept,
  // so one entry answers every later call.
  std::map<std::string, std::vector<std::pair<int, std::string>>> replies;
  std::vector<std::string> verbs;
  compose::Outcome Run(const base::Context&, const std::vector<std::string>& args,
                       const std::optional<std::string>&) override {
    // The key is the seventh argument, the node verb in the exec layout, when there are more than
    // six; otherwise it is the last argument.
    std::string key = args.size() > 6 ? args[6] : args.back();
    verbs.push_back(key);
    compose::Outcome out;
    auto& queue = replies[key];
    // A verb with no queued reply succeeds with empty output.
    if (queue.empty()) return out;
    auto [code, text] = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    out.result.Stdout = text;
    out.result.ExitCode = code;
    if (code != 0) out.error = base::Error("exit status");
    return out;
  }
};

TEST(PiProbes, MaintenanceGateDecisions) {
  const auto ctx = base::Context::Background();
  const std::string quiet = R"({"active":true,"admissions":0,"recoveryRequired":false})";
  const std::string busy = R"({"active":true,"admissions":2,"recoveryRequired":false})";
  const std::string durable_lost = R"({"active":true,"admissions":0,"recoveryRequired":true})";
  {
    ScriptRunner r;
    // The activation reply still shows two admissions in flight. Success depends on the later
    // status showing zero.
    r.replies["maintenance-activate"] = {{0, busy}};
    r.replies["maintenance-status"] = {{0, quiet}};
    EXPECT_TRUE(SetMaintenance(ctx, r, true));
  }
  {
    ScriptRunner r;
    r.replies["maintenance-activate"] = {{0, busy}};
    r.replies["maintenance-status"] = {{0, busy}};
    EXPECT_EQ(SetMaintenance(ctx, r, true).error().Message(),
              "maintenance admission gate did not acknowledge a quiescent state");
  }
  {
    ScriptRunner r;
    // The activation fails, yet status shows the gate active and quiet. The gate changed under a
    // failed command, so recovery is demanded.
    r.replies["maintenance-activate"] = {{5, ""}};
    r.replies["maintenance-status"] = {{0, quiet}};
    auto e = SetMaintenance(ctx, r, true).error();
    EXPECT_TRUE(RecoveryRequired(e));
    EXPECT_EQ(e.Message(), "maintenance durability was not acknowledged after a failed command: recovery required");
  }
  {
    ScriptRunner r;
    // When both commands fail, the activation's exit code 5 is kept, and CommandExitCode reads it
    // back.
    r.replies["maintenance-activate"] = {{5, ""}};
    r.replies["maintenance-status"] = {{3, ""}};
    auto e = SetMaintenance(ctx, r, true).error();
    EXPECT_EQ(e.Message(), "maintenance admission gate failed (exit 5)");
    EXPECT_EQ(CommandExitCode(e), 5);
  }
  {
    ScriptRunner r;
    // A status with recoveryRequired set fails EnsureMaintenance even though the gate is active.
    r.replies["maintenance-status"] = {{0, durable_lost}};
    EXPECT_EQ(EnsureMaintenance(ctx, r).error().Message(),
              "maintenance durability was explicitly not acknowledged: recovery required");
  }
}

TEST(PiProbes, DrainWaitsAtMostThirtySeconds) {
  const auto ctx = base::Context::Background();
  // Only a running session that is not archived counts as active. The idle inventory holds a
  // closed session and an archived running one.
  const std::string active = R"([{"status":"running","archived":false},{"status":"closed","archived":false}])";
  const std::string idle = R"([{"status":"closed","archived":false},{"status":"running","archived":true}])";
  {
    ScriptRunner r;
    CountingClock clock;
    r.replies["session-inventory"] = {{0, active}};
    // With drain requested, the inventory is polled once and then up to 30 more times with a sleep
    // before each poll, giving 31 calls and 30 sleeps before ErrDrainRequired.
    EXPECT_TRUE(WaitForInactiveSessions(ctx, r, true, clock).error().Is(ErrDrainRequired()));
    EXPECT_EQ(clock.sleeps, 30);
    EXPECT_EQ(r.verbs.size(), 31u);
  }
  {
    ScriptRunner r;
    CountingClock clock;
    // Two active replies and then idle gives polls 1, 2 and 3, with a sleep between each pair, so
    // 2 sleeps.
    r.replies["session-inventory"] = {{0, active}, {0, active}, {0, idle}};
    EXPECT_TRUE(WaitForInactiveSessions(ctx, r, true, clock));
    EXPECT_EQ(clock.sleeps, 2);
  }
  {
    ScriptRunner r;
    CountingClock clock;
    r.replies["session-inventory"] = {{0, active}};
    // Without drain, an active session is refused after a single poll and no sleep.
    EXPECT_TRUE(WaitForInactiveSessions(ctx, r, false, clock).error().Is(ErrDrainRequired()));
    EXPECT_EQ(clock.sleeps, 0);
  }
}

// --- operations against the fake core ----------------------------------------------

class PiOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each call builds a fresh FakeCore model and fresh Deps in the same temporary directory. The
    // crash tests rely on this by calling SetUp once per round.
    control = dir.path + "/control";
    update_path = control + "/update-state.json";
    restart_path = control + "/restart-state.json";
    core = std::make_unique<FakeCore>(dir.path + "/model.json");
    // Points FakeCore at the installation's current-image override, so up picks up whatever image
    // was promoted there.
    core->current_selector_ = CurrentImageOverridePath(update_path);
    deps = ProductionDeps(clock, random);
  }
  // A confirmed build of the given version, with Drain left false.
  UpdateRequest Request(std::string version = "2.0.0") {
    UpdateRequest r;
    r.UpdateStatePath = update_path;
    r.Version = std::move(version);
    r.Source = "build";
    r.Confirmed = true;
    return r;
  }
  // Reads the model file afresh, so it includes changes made by forked children.
  json Model() { return core->Load(); }
  bool GateActive() { return Model()["gate"]["active"].get<bool>(); }
  std::vector<std::string> ControlFiles() {
    std::vector<std::string> names;
    if (!fs::exists(control)) return names;
    for (auto& e : fs::directory_iterator(control)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string control, update_path, restart_path;
  std::unique_ptr<FakeCore> core;
  CountingClock clock;
  base::SystemRandom random;
  Deps deps;
  const base::Context ctx = base::Context::Background();
};

TEST_F(PiOperations, UpdateByBuildWritesEachPhaseBeforeItsStep) {
  std::vector<std::string> steps;
  // Tags each step name with the number of calls recorded so far. This lets the test prove that a
  // step was durable before the command it guards.
  deps.after_durable_step = [&](std::string_view step) {
    steps.push_back(std::string(step) + "@" + std::to_string(Model()["calls"].size()));
  };
  Outcome out = Update(ctx, *core, Request(), deps);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_EQ(out.result.Phase, "verified");
  auto state = ReadState(update_path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Phase, "verified");
  EXPECT_EQ(state->Candidate.ID, "sha256:built-2.0.0");
  EXPECT_EQ(*ReadLifecycleOverride(CurrentImageOverridePath(update_path)), CandidateTag(state->Transaction));
  EXPECT_EQ(Model()["container"], "sha256:built-2.0.0");
  EXPECT_FALSE(GateActive());
  // The build comes after building was recorded, the recreation after the marker.
  const auto calls = core->Calls();
  auto index = [&](const std::string& needle) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  std::vector<std::string> names;
  for (auto& s : steps) names.push_back(s.substr(0, s.find('@')));
  // The two "state building" writes are checked separately below: the first against the build, the
  // second against the recreation.
  EXPECT_EQ(names, (std::vector<std::string>{"state preflight", "override", "state building", "state building",
                                             "state recreated", "state promoting", "promote", "state verified"}));
  auto call_at = [&](int i) { return std::stoi(steps[i].substr(steps[i].find('@') + 1)); };
  // The first building record was written when at most that many calls existed, so it precedes the
  // build call.
  EXPECT_LE(call_at(2), index("compose build"));
  // The build uses the base images on the machine: "--pull" fails without a registry.
  ASSERT_GE(index("compose build"), 0);
  EXPECT_EQ(calls[index("compose build")],
            "compose build --build-arg PI_VERSION=2.0.0 --build-arg PI_RUNTIME_PACKAGE_VERSION=2.0.0 core");
  // The second building record lands before core is recreated by compose up.
  EXPECT_LE(call_at(3), index("compose up"));
  // No temporaries are left behind.
  for (const auto& name : ControlFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(PiOperations, NoopAndRefusedRequestsChangeNothing) {
  // The running version 1.0.0 makes the update a noop. No state file is written, no image is
  // tagged, and the gate is activated once and left open.
  Outcome noop = Update(ctx, *core, Request("1.0.0"), deps);
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ(noop.result.Phase, "noop");
  EXPECT_FALSE(fs::exists(update_path));
  EXPECT_EQ(core->CountCalls("image tag"), 0);
  EXPECT_EQ(core->CountCalls("maintenance-activate"), 1);
  EXPECT_FALSE(GateActive());

  UpdateRequest pull = Request();
  pull.Source = "pull";
  pull.Image = "ghcr.io/korvane/core:2.0.0";
  Outcome refused = Update(ctx, *core, pull, deps);
  // The pulled reference carries only a tag, so it is refused as an invalid request.
  EXPECT_EQ(refused.error->Message(), "invalid Pi lifecycle request: pulled Pi image must use an immutable sha256 digest");
  UpdateRequest unconfirmed = Request();
  unconfirmed.Confirmed = false;
  EXPECT_TRUE(Update(ctx, *core, unconfirmed, deps).error->Is(ErrConfirmationRequired()));
  // The activation count is still 1, so both refusals happened before the gate was touched.
  EXPECT_EQ(core->CountCalls("maintenance-activate"), 1);
}

TEST_F(PiOperations, BuildFailureEndsBeforeMutation) {
  // Any call containing "compose build" now exits 17.
  core->Edit([](json& m) { m["fail"]["compose build"] = 17; });
  Outcome out = Update(ctx, *core, Request(), deps);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->Message(), "candidate preparation failed before core mutation: Pi image build failed (exit 17)");
  EXPECT_EQ(CommandExitCode(*out.error), 17);
  auto state = ReadState(update_path);
  EXPECT_EQ(state->Phase, "failed");
  EXPECT_FALSE(state->MutationStarted);
  // The failure is recorded with MutationStarted false. No override file is left, and the
  // container is unchanged.
  EXPECT_FALSE(fs::exists(LifecycleOverridePath(update_path, state->Transaction)));
  EXPECT_FALSE(GateActive());
  EXPECT_EQ(Model()["container"], "sha256:old");
}

TEST_F(PiOperations, WrongLabelIsRolledBackAutomatically) {
  // The built image's label reads 9.9.9, so verification after recreation fails. The update then
  // restores the previous image and points the current override at the previous tag.
  core->Edit([](json& m) { m["label_override"] = "9.9.9"; });
  Outcome out = Update(ctx, *core, Request(), deps);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.result.Phase, "rolled_back");
  EXPECT_EQ(out.error->Message(),
            "update failed; previous core image was restored: candidate Pi executable, PI_VERSION, and image "
            "label do not all match the requested pinned version");
  EXPECT_EQ(ReadState(update_path)->Phase, "rolled_back");
  EXPECT_EQ(Model()["container"], "sha256:old");
  EXPECT_EQ(*ReadLifecycleOverride(CurrentImageOverridePath(update_path)),
            PreviousTag(ReadState(update_path)->Transaction));
  EXPECT_FALSE(GateActive());
}

TEST_F(PiOperations, ConfigurationDriftAfterRecreationIsRolledBack) {
  // The endpoint changes while the candidate runs: verification fails, and the
  // rollback's own proof then fails too, which needs an operator.
  deps.after_durable_step = [&](std::string_view step) {
    if (step == "state recreated") core->Edit([](json& m) { m["llm"] = "http://elsewhere"; });
  };
  Outcome out = Update(ctx, *core, Request(), deps);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(RecoveryRequired(*out.error));
  EXPECT_EQ(out.error->Message(), "update failed; automatic rollback also failed: recovery required");
  auto state = ReadState(update_path);
  EXPECT_EQ(state->Phase, "failed");
  EXPECT_TRUE(state->MutationStarted);
  // A failed automatic rollback leaves the gate closed and the state failed with mutation started.
  EXPECT_TRUE(GateActive());
  // Later updates and restarts refuse until a rollback succeeds.
  EXPECT_TRUE(Update(ctx, *core, Request("3.0.0"), deps).error->Is(ErrUpdateIncomplete()));
  EXPECT_TRUE(Restart(ctx, *core, restart_path, update_path, true, false, deps).error->Is(ErrUpdateIncomplete()));
  // While the drift lasts the rollback refuses before touching core or the state.
  const auto before = ReadAll(update_path);
  // The call count taken here proves that the refused rollback issues no compose up.
  const int ups = core->CountCalls("compose up");
  Outcome refused = Rollback(ctx, *core, update_path, "", true, deps);
  EXPECT_EQ(refused.error->Message(), "external endpoint configuration drift prevents rollback proof");
  EXPECT_EQ(ReadAll(update_path), before);
  EXPECT_EQ(core->CountCalls("compose up"), ups);
  EXPECT_TRUE(GateActive());  // it was closed before this run
  // Restoring the endpoint lets the rollback prove the configuration, so it succeeds and reopens
  // the gate.
  core->Edit([](json& m) { m["llm"] = "http://llm.internal:8080"; });
  Outcome rolled = Rollback(ctx, *core, update_path, "", true, deps);
  ASSERT_TRUE(rolled.ok()) << rolled.error->Message();
  EXPECT_EQ(ReadState(update_path)->Phase, "rolled_back");
  EXPECT_EQ(Model()["container"], "sha256:old");
  EXPECT_FALSE(GateActive());
}

TEST_F(PiOperations, RollbackWithoutStateLeavesTheGateOpen) {
  // With no update state, the rollback fails before any maintenance command. Its message uses the
  // open-file form.
  Outcome out = Rollback(ctx, *core, update_path, "", true, deps);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(ErrNotExist()));
  EXPECT_EQ(out.error->Message(), "open " + update_path + ": no such file or directory");
  EXPECT_EQ(core->CountCalls("maintenance"), 0);
  EXPECT_FALSE(GateActive());
}

TEST_F(PiOperations, RollbackRefusalReopensOnlyTheGateItClosed) {
  ASSERT_TRUE(Update(ctx, *core, Request(), deps).ok());
  // An extra core environment variable counts as endpoint drift, because the configuration hash
  // covers the environment. The refusal keeps the state verified and reopens the gate it closed.
  core->Edit([](json& m) { m["extra_env"] = "changed"; });
  Outcome out = Rollback(ctx, *core, update_path, "", true, deps);
  EXPECT_EQ(out.error->Message(), "external endpoint configuration drift prevents rollback proof");
  EXPECT_EQ(ReadState(update_path)->Phase, "verified");
  EXPECT_FALSE(GateActive());
  EXPECT_EQ(Model()["container"], "sha256:built-2.0.0");
}

TEST_F(PiOperations, UpdateByPinnedPullAndRollbackWithoutGate) {
  UpdateRequest pull = Request();
  pull.Source = "pull";
  // The docker.io library reference is shortened to "core@sha256:..." for both the pull and the
  // recorded target source.
  pull.Image = "docker.io/library/core@sha256:" + std::string(64, 'b');
  Outcome out = Update(ctx, *core, pull, deps);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_EQ(core->CountCalls("pull core@sha256:"), 1);
  auto state = ReadState(update_path);
  EXPECT_EQ(state->Target.Source, "core@sha256:" + std::string(64, 'b'));
  EXPECT_EQ(Model()["container"], "sha256:pulled");

  // core cannot be put into maintenance and still runs: nothing changes.
  core->Edit([](json& m) { m["fail"]["maintenance-"] = 4; });
  const std::string before = ReadAll(update_path);
  Outcome refused = Rollback(ctx, *core, update_path, "", true, deps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->Message(), "maintenance admission gate failed (exit 4)");
  EXPECT_EQ(ReadAll(update_path), before);
  EXPECT_EQ(core->CountCalls("compose up"), 1);
  EXPECT_EQ(Model()["container"], "sha256:pulled");
}

TEST_F(PiOperations, RestartAndRecoveryOfAFailedRecreation) {
  // A restart recreates core with the running image, neither building nor pulling, and a
  // successful one removes its state file.
  Outcome out = Restart(ctx, *core, restart_path, update_path, true, false, deps);
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_EQ(out.result.Version, "1.0.0");
  EXPECT_FALSE(fs::exists(restart_path));
  EXPECT_EQ(core->CountCalls("--no-build --pull never core"), 1);

  // With compose up failing, the restart stops after mutation started. The state file and the
  // closed gate remain, and later updates refuse with ErrRestartIncomplete.
  core->Edit([](json& m) { m["fail"]["compose up"] = 1; });
  out = Restart(ctx, *core, restart_path, update_path, true, false, deps);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->Message(), "Pi restart core recreation failed: recovery required");
  auto state = ReadState(restart_path);
  EXPECT_TRUE(state->MutationStarted);
  EXPECT_TRUE(GateActive());
  EXPECT_TRUE(Update(ctx, *core, Request(), deps).error->Is(ErrRestartIncomplete()));
  core->Edit([](json& m) { m["fail"] = json::object(); });
  // Recovery removes the restart state and its override file and reopens the gate.
  auto recovered = RecoverLifecycleMaintenance(ctx, *core, update_path, restart_path, true, deps);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_FALSE(fs::exists(restart_path));
  EXPECT_FALSE(fs::exists(LifecycleOverridePath(restart_path, state->Transaction)));
  EXPECT_FALSE(GateActive());
  // Idempotent on a clean installation: no doctor runs.
  const int before = static_cast<int>(core->Calls().size());
  // On a clean installation a second recovery issues exactly one command.
  ASSERT_TRUE(RecoverLifecycleMaintenance(ctx, *core, update_path, restart_path, true, deps));
  EXPECT_EQ(core->Calls().size(), static_cast<std::size_t>(before + 1));
}

TEST_F(PiOperations, RestartWhoseGateStaysClosedLeavesARecordForRecovery) {
  // Only deactivation fails, with code 3. The restart otherwise completes, so its record stays in
  // the verified phase for recovery.
  core->Edit([](json& m) { m["fail"]["maintenance-deactivate"] = 3; });
  Outcome out = Restart(ctx, *core, restart_path, update_path, true, false, deps);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(RecoveryRequired(*out.error));
  EXPECT_EQ(out.error->Message(), "Pi restart maintenance cleanup failed: recovery required");
  auto state = ReadState(restart_path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Phase, "verified");
  EXPECT_TRUE(state->MutationStarted);
  EXPECT_TRUE(GateActive());
  core->Edit([](json& m) { m["fail"] = json::object(); });
  ASSERT_TRUE(RecoverLifecycleMaintenance(ctx, *core, update_path, restart_path, true, deps));
  EXPECT_FALSE(fs::exists(restart_path));
  EXPECT_FALSE(GateActive());
}

TEST_F(PiOperations, PathPairsMustShareOneControlDirectory) {
  // The two paths lie in different directories, which is refused before anything is created, not
  // even the control directory.
  auto e = Restart(ctx, *core, dir.path + "/other/restart-state.json", update_path, true, false, deps).error;
  EXPECT_EQ(e->Message(),
            "invalid Pi lifecycle request: restart and update state paths must share one lifecycle control directory");
  EXPECT_FALSE(fs::exists(control));
}

// Kills the operation (a forked child) right after its n-th durable step and
// returns false once the operation finished without reaching it.
bool CrashAfterStep(int n, const std::function<void(Deps&)>& run, Deps deps) {
  // The child gets its own copy of deps with a hook that exits with 42 at the n-th durable step.
  // _exit skips destructors, so the child's copy of the fixture does not delete the shared
  // directory.
  pid_t child = ::fork();
  if (child == 0) {
    int count = 0;
    deps.after_durable_step = [&](std::string_view) {
      if (++count == n) _exit(42);
    };
    run(deps);
    // Exit 0 tells the parent that the operation ended before step n.
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only exit 42 counts as a crash; any other status ends the loop.
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

TEST_F(PiOperations, CrashAtEveryDurableStepOfAnUpdateIsRecoverable) {
  int n = 1;
  for (;; ++n) {
    SetUp();
    bool crashed = CrashAfterStep(n, [&](Deps& d) { (void)Update(ctx, *core, Request(), d); }, deps);
    if (!crashed) break;
    for (const auto& name : ControlFiles()) ASSERT_EQ(name.find(".tmp"), std::string::npos) << n;
    auto state = ReadState(update_path);
    ASSERT_TRUE(state) << "step " << n << ": " << state.error().Message();
    // Recovery either succeeds or refuses with ErrUpdateIncomplete. In the latter case a rollback
    // must succeed and bring back the old container.
    auto recovered = RecoverLifecycleMaintenance(ctx, *core, update_path, restart_path, true, deps);
    if (!recovered) {
      ASSERT_TRUE(recovered.error().Is(ErrUpdateIncomplete())) << n << ": " << recovered.error().Message();
      Outcome rolled = Rollback(ctx, *core, update_path, "", true, deps);
      ASSERT_TRUE(rolled.ok()) << n << ": " << rolled.error->Message();
      EXPECT_EQ(Model()["container"], "sha256:old") << n;
    }
    EXPECT_FALSE(GateActive()) << n;
    auto final_state = ReadState(update_path);
    ASSERT_TRUE(final_state);
    // Afterwards the state is either terminal or never started mutating.
    EXPECT_TRUE(IsTerminalPhase(final_state->Phase) || !final_state->MutationStarted) << n;
    // A new update can start and succeeds.
    core->Edit([](json& m) { m["calls"] = json::array(); });
    Outcome again = Update(ctx, *core, Request("3.0.0"), deps);
    EXPECT_TRUE(again.ok()) << n << ": " << again.error->Message();
  }
  // The loop ends at 9, so crashes after steps 1 to 8 were all reached.
  EXPECT_EQ(n, 9);  // eight durable steps: five state writes, override, promotion
}

TEST_F(PiOperations, CrashAtEveryDurableStepOfARestartIsRecoverable) {
  int n = 1;
  for (;; ++n) {
    SetUp();
    bool crashed = CrashAfterStep(
        n, [&](Deps& d) { (void)Restart(ctx, *core, restart_path, update_path, true, false, d); }, deps);
    if (!crashed) break;
    auto state = ReadState(restart_path);
    // A restart that crashed after its verified record leaves leftovers, and the next restart
    // removes them.
    if (state && state->Phase == phase::kVerified) {
      // A finished restart's leftovers are cleared by the next restart itself.
      Outcome next = Restart(ctx, *core, restart_path, update_path, true, false, deps);
      ASSERT_TRUE(next.ok()) << n << ": " << next.error->Message();
      EXPECT_FALSE(fs::exists(LifecycleOverridePath(restart_path, state->Transaction))) << n;
    }
    auto recovered = RecoverLifecycleMaintenance(ctx, *core, update_path, restart_path, true, deps);
    ASSERT_TRUE(recovered) << n << ": " << recovered.error().Message();
    EXPECT_FALSE(GateActive()) << n;
    EXPECT_FALSE(fs::exists(restart_path)) << n;
    EXPECT_TRUE(Restart(ctx, *core, restart_path, update_path, true, false, deps).ok()) << n;
  }
  // The loop ends at 8, so seven durable steps were crashed at.
  EXPECT_EQ(n, 8);  // four state writes, the override and two removals
}

// --- command-line parsing ---------------------------------------------------------

TEST(PiCommand, UpdateArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } errors[] = {
      {{"--yes", "--yes"}, "--yes may be supplied once"},
      {{"--image"}, "--image requires one digest-pinned image reference"},
      {{"--source"}, "--source requires build or pull"},
      {{"--version", "1", "--version", "2"}, "pi update requires one --version <pinned-version>"},
      {{"--force"}, "unknown pi update option \"--force\""},
      {{"--image", "x"}, "--image is valid only with --source pull"},
      {{"--source", "build"}, "pi update with --source requires --version <pinned-version>"},
      {{"--source", "push", "--version", "1.0.0"}, "--source requires build or pull"},
      {{"--source", "pull", "--version", "1.0.0"}, "--source pull requires --image <digest-reference>"},
      {{"--source", "build", "--version", "1.0.0", "--image", "x"}, "--image is valid only with --source pull"},
  };
  for (const Case& c : errors) {
    auto r = ParseUpdateArgs(c.args, "/u", "/r");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // --version alone means a confirmed, drained build. Once --source is given, confirmation needs
  // --yes.
  auto shortform = ParseUpdateArgs({"--version", "1.2.3"}, "/u", "/r");
  EXPECT_TRUE(shortform->Confirmed && shortform->Drain);
  EXPECT_EQ(shortform->Source, "build");
  auto unconfirmed = ParseUpdateArgs({"--version", "1.2.3", "--source", "build"}, "/u", "/r");
  EXPECT_FALSE(unconfirmed->Confirmed);
  EXPECT_EQ(ParseRestartArgs({}, "/r", "/u").error().Message(), "pi restart requires --yes");
  EXPECT_EQ(ParseRestartArgs({"--yes", "-x"}, "/r", "/u").error().Message(), "unknown pi restart option");
}

TEST(PiCommand, FailureExitCodes) {
  std::ostringstream err;
  // Refusals exit with 2, and a failed command exits with its own code, here 7. Anything else
  // exits with 1.
  EXPECT_EQ(Failure(err, RestartDrainRequired(), {}), 2);
  EXPECT_EQ(Failure(err, base::Errorf("%w: x", ErrInvalidRequest()), {}), 2);
  compose::Outcome seven;
  seven.result.ExitCode = 7;
  EXPECT_EQ(Failure(err, CommandError("Pi preflight check", seven), {"s3cret"}), 7);
  EXPECT_EQ(Failure(err, base::Error("leaked s3cret"), {"s3cret"}), 1);
  // Each listed secret is removed from the printed text, and the output keeps the "krv: " prefix.
  EXPECT_EQ(err.str().find("s3cret"), std::string::npos);
  EXPECT_NE(err.str().find("krv: Pi preflight check failed (exit 7)\n"), std::string::npos);
}

}  // namespace
}  // namespace krv::pi
