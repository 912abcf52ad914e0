/*
 * Exercises each preflight check on its own. A FakeRunner answers the Docker commands by matching
 * their arguments, and installation fixtures supply prepared descriptors. The checks' reports are
 * compared by check id through OutcomeOf. Case tables let one test cover many combinations of
 * daemon replies, host facts and Compose configurations. Within a table, each case states only the
 * ids it cares about.
 */
#include "preflight/checks.h"

#include <gtest/gtest.h>

#include <map>

#include "config/testing/fixture.h"
#include "dockerstep/fake_runner.h"

namespace krv::preflight {
namespace {

using dockerstep::testing::Call;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Failed;
using dockerstep::testing::Ok;

// Returns the outcome of the first check with the given id, or "<absent>" when none matches, so a
// case can also assert that a check was never added.
std::string OutcomeOf(const Report& report, const std::string& id) {
  for (const Check& c : report.checks) {
    if (c.id == id) return c.outcome;
  }
  return "<absent>";
}

// A leading "v", a suffix after the patch number and surrounding whitespace are all accepted.
// "v2.23.9" fails because its minor 23 is below 24, "3.0" passes on its major alone, and "2",
// "2.x" and "two.24" fail because a numeric major and minor cannot both be read.
TEST(ComposeVersion, NeedsTwoPointTwentyFourOrNewer) {
  const std::pair<const char*, bool> cases[] = {
      {"v2.23.9", false}, {"2.24.0", true}, {"3.0", true},     {"v2.24.0-desktop.1\n", true},
      {"2.3.1", false},   {"1.29.2", false}, {"", false},       {"v", false},
      {"2", false},       {"two.24", false}, {"2.x", false},    {" 2.100.0 ", true},
  };
  for (const auto& [text, supported] : cases) {
    EXPECT_EQ(ComposeVersionSupported(text), supported) << text;
  }
}

// One CheckHost scenario; the daemon requirement is fixed by the test loop, so only the docker
// info reply, Compose version, host facts and disk requirement vary.
struct HostCase {
  const char* name;
  std::string info;  // empty: docker info fails
  std::string compose_version;
  HostFacts facts;
  std::uint64_t disk;
  // Only the listed ids are checked; any check a case leaves out may have any outcome.
  std::map<std::string, std::string> expected;  // id -> outcome ("<absent>" for none)
};

// Builds facts for a Linux build with no free-space error, so only the free-space check can fail
// on disk grounds.
HostFacts Facts(std::string arch, std::string kernel, std::string os_release, std::uint64_t free) {
  HostFacts facts;
  facts.os = "linux";
  facts.arch = std::move(arch);
  facts.kernel_release = std::move(kernel);
  facts.os_release = std::move(os_release);
  facts.free_bytes = free;
  return facts;
}

// The "aarch64 daemon on arm64" case has exactly 2 CPUs and 4294967296 bytes, equal to the
// requirement, and still passes, so the resource limits are inclusive. The "no free space" case
// shows that zero free bytes is an error even when the disk requirement is zero.
TEST(CheckHost, Outcomes) {
  const std::string good = R"({"OSType":"linux","Architecture":"x86_64","NCPU":4,"MemTotal":8589934592})";
  // 1ULL << 30 is 1073741824 bytes, so 50 * gib is 53687091200 and 10 * gib is 10737418240.
  const std::uint64_t gib = 1ULL << 30;
  const HostCase cases[] = {
      {"all pass", good, "2.24.0", Facts("amd64", "6.1.0-13-amd64", "", 50 * gib), 10 * gib,
       {{"host-platform", "passed"}, {"wsl2", "<absent>"}, {"docker-daemon", "passed"},
        {"docker-architecture", "passed"}, {"docker-resources", "passed"},
        {"installation-disk", "passed"}, {"docker-compose", "passed"}, {"daemon-storage", "warning"}}},
      {"aarch64 daemon on arm64",
       R"({"OSType":"linux","Architecture":"aarch64","NCPU":2,"MemTotal":4294967296})", "v2.29.1",
       Facts("arm64", "", "", 50 * gib), 10 * gib,
       {{"docker-architecture", "passed"}, {"docker-resources", "passed"}}},
      {"emulated daemon", R"({"OSType":"linux","Architecture":"aarch64","NCPU":4,"MemTotal":8589934592})",
       "2.24.0", Facts("amd64", "", "", 50 * gib), 10 * gib, {{"docker-architecture", "error"}}},
      {"windows daemon", R"({"OSType":"windows","Architecture":"x86_64","NCPU":4,"MemTotal":8589934592})",
       "2.24.0", Facts("amd64", "", "", 50 * gib), 10 * gib,
       {{"docker-daemon", "error"}, {"docker-architecture", "error"}, {"docker-resources", "error"}}},
      {"daemon unreachable", "", "2.24.0", Facts("amd64", "", "", 50 * gib), 10 * gib,
       {{"docker-daemon", "error"}, {"docker-compose", "passed"}}},
      {"too few CPUs", R"({"OSType":"linux","Architecture":"x86_64","NCPU":1,"MemTotal":8589934592})",
       "2.24.0", Facts("amd64", "", "", 50 * gib), 10 * gib, {{"docker-resources", "error"}}},
      {"negative memory", R"({"OSType":"linux","Architecture":"x86_64","NCPU":4,"MemTotal":-1})",
       "2.24.0", Facts("amd64", "", "", 50 * gib), 10 * gib, {{"docker-resources", "error"}}},
      {"no free space even without a requirement", good, "2.24.0", Facts("amd64", "", "", 0), 0,
       {{"installation-disk", "error"}}},
      {"too little free space", good, "2.24.0", Facts("amd64", "", "", gib), 10 * gib,
       {{"installation-disk", "error"}}},
      {"old compose", good, "v2.23.9", Facts("amd64", "", "", 50 * gib), 10 * gib,
       {{"docker-compose", "error"}}},
      {"wsl2 ubuntu", good, "2.24.0",
       Facts("amd64", "5.15.153.1-microsoft-standard-wsl2", "name=\"ubuntu\"", 50 * gib), 10 * gib,
       {{"wsl2", "passed"}}},
      {"wsl1", good, "2.24.0", Facts("amd64", "4.4.0-19041-microsoft", "name=\"ubuntu\"", 50 * gib),
       10 * gib, {{"wsl2", "error"}}},
      {"wsl2 other distribution", good, "2.24.0",
       Facts("amd64", "5.15.153.1-microsoft-standard-wsl2", "name=\"debian\"", 50 * gib), 10 * gib,
       {{"wsl2", "error"}}},
      {"unsupported build", good, "2.24.0", Facts("386", "", "", 50 * gib), 10 * gib,
       {{"host-platform", "error"}}},
  };
  for (const HostCase& c : cases) {
    // Any Docker call other than the two below gets exit 125, so a check that starts issuing a new
    // command would be reported as failing here.
    FakeRunner runner([&](const Call& call) {
      if (call.args == std::vector<std::string>{"info", "--format", "{{json .}}"}) {
        // An empty info string stands for an unreachable daemon; the "daemon unreachable" case
        // shows that the Compose version is still checked afterwards.
        return c.info.empty() ? Failed(1, "Cannot connect to the Docker daemon") : Ok(c.info);
      }
      if (call.args == std::vector<std::string>{"compose", "version", "--short"}) {
        // The trailing newline imitates real CLI output, which ComposeVersionSupported must
        // tolerate.
        return Ok(c.compose_version + "\n");
      }
      return Failed(125, "unexpected");
    });
    // Requires 2 CPUs and 4 GiB of memory (4294967296 bytes), against which each case's NCPU and
    // MemTotal are judged.
    Report report = CheckHost(base::Context::Background(), runner, 2, 4294967296ULL, c.disk, c.facts);
    for (const auto& [id, outcome] : c.expected) {
      EXPECT_EQ(OutcomeOf(report, id), outcome) << c.name << ": " << id;
    }
    // report.ok must be false exactly when some check is an error; the "warning" for
    // daemon-storage in the passing case shows that warnings leave ok true.
    bool any_error = false;
    for (const Check& check : report.checks) any_error = any_error || check.outcome == "error";
    EXPECT_EQ(report.ok, !any_error) << c.name;
    // daemon-storage is expected as the last check in every case, including those where the daemon
    // could not be reached.
    EXPECT_EQ(report.checks.back().id, "daemon-storage") << c.name;
  }
}

TEST(CheckHost, DockerCallsEndAtTheirDeadline) {
  FakeRunner runner([](const Call&) { return Ok(""); });
  // The runner sees a context with a deadline of at most the checks' timeout.
  struct DeadlineRunner : compose::Runner {
    std::vector<bool> bounded;
    compose::Outcome Run(const base::Context& ctx, const std::vector<std::string>&,
                         const std::optional<std::string>&) override {
      auto deadline = ctx.Deadline();
      // Records true only when the context carries a deadline no later than now plus
      // kDockerTimeout; a missing deadline counts as unbounded.
      bounded.push_back(deadline && *deadline <= base::Context::Clock::now() + kDockerTimeout);
      // Every call fails, and the two expected calls (docker info and the Compose version) must
      // still both happen, because the checks do not stop early.
      return Failed(1, "");
    }
  } deadline_runner;
  CheckHost(base::Context::Background(), deadline_runner, 2, 1, 1, Facts("amd64", "", "", 1));
  ASSERT_EQ(deadline_runner.bounded.size(), 2u);
  EXPECT_TRUE(deadline_runner.bounded[0] && deadline_runner.bounded[1]);
}

// A 64-character digest body, the length of a hex sha256 digest, shared by every image and file
// entry in these tests.
const std::string kDigest(64, 'a');

// Pins every component in kImageComponents for linux/amd64 only, each under the same digest, so
// tests alter single entries to provoke failures.
Manifest ImageManifest() {
  Manifest m;
  for (std::string_view component : kImageComponents) {
    m.images[std::string(component)]["linux/amd64"] =
        "docker.io/korvane/" + std::string(component) + "@sha256:" + kDigest;
  }
  return m;
}

// Minimal reply of the form produced by "docker manifest inspect --verbose": the check reads the
// descriptor's digest and platform architecture from it.
std::string InspectReply(const std::string& arch, const std::string& digest) {
  return R"({"Ref":"x","Descriptor":{"mediaType":"m","digest":")" + digest +
         R"(","size":1,"platform":{"architecture":")" + arch + R"(","os":"linux"}}})";
}

// Five outcomes in one run: core matches, frontend reports arm64, catalog returns a different
// digest, qdrant has no linux/amd64 entry, and inspecting embedding fails as unauthorized.
TEST(CheckImages, EachComponentNeedsAReadableDigestForThePlatform) {
  Manifest manifest = ImageManifest();
  manifest.images["qdrant"].erase("linux/amd64");
  manifest.images["qdrant"]["linux/arm64"] = "docker.io/korvane/qdrant@sha256:" + kDigest;
  FakeRunner runner([&](const Call& call) {
    // The image reference is the last argument of the inspect call, and replies are chosen by the
    // component's path in it.
    const std::string& reference = call.args.back();
    if (reference.find("/frontend@") != std::string::npos) return Ok(InspectReply("arm64", "sha256:" + kDigest));
    if (reference.find("/catalog@") != std::string::npos) return Ok(InspectReply("amd64", "sha256:" + std::string(64, 'b')));
    if (reference.find("/embedding@") != std::string::npos) return Failed(1, "unauthorized");
    return Ok(InspectReply("amd64", "sha256:" + kDigest));
  });
  Report report = CheckImages(base::Context::Background(), runner, "linux/amd64", manifest);
  EXPECT_EQ(OutcomeOf(report, "image-core"), "passed");
  EXPECT_EQ(OutcomeOf(report, "image-frontend"), "error");
  EXPECT_EQ(OutcomeOf(report, "image-catalog"), "error");
  EXPECT_EQ(OutcomeOf(report, "image-qdrant"), "error");
  // Index 3 assumes the checks follow kImageComponents order with qdrant fourth; its action text
  // is the one given for a platform missing from the manifest.
  EXPECT_EQ(report.checks[3].action,
            "Publish the selected Linux architecture before producing an executable plan.");
  EXPECT_EQ(OutcomeOf(report, "image-embedding"), "error");
  EXPECT_FALSE(report.ok);
  // Five components but four calls: qdrant fails from the manifest alone, without asking Docker.
  ASSERT_EQ(runner.Calls().size(), 4u);  // no call for the missing platform
  EXPECT_EQ(runner.Calls()[0].args,
            (std::vector<std::string>{"manifest", "inspect", "--verbose",
                                      "docker.io/korvane/core@sha256:" + kDigest}));
}

class CheckComposeTest : public ::testing::Test {
 protected:
  // The release directory lives under the fixture root, and the manifest lists compose.yaml with a
  // digest, as CheckCompose expects for every Compose file it passes to Docker.
  void SetUp() override {
    auto fixture = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(fixture) << fixture.error().Message();
    fixture_ = std::move(*fixture);
    release_ = fixture_->root + "/release";
    ASSERT_TRUE(config::testing::InstallationFixture::MakeDirectories(release_));
    manifest_ = ImageManifest();
    manifest_.compose = {"compose.yaml"};
    manifest_.files["compose.yaml"] = kDigest;
  }

  // Returns an empty Installation after a failed load so the test reports the EXPECT failure
  // instead of dereferencing an error.
  config::Installation Load() {
    EXPECT_TRUE(fixture_->Write());
    auto installation = config::LoadPrepared(fixture_->descriptor_path);
    EXPECT_TRUE(installation) << installation.error().Message();
    return installation ? *installation : config::Installation{};
  }

  // Builds a "docker compose config --format json" reply with the eight released services, each
  // pinned by digest to its component. extra must start with its own comma, and core replaces the
  // whole core service entry.
  static std::string Services(const std::string& extra = "", const std::string& core = "") {
    const std::string image = "docker.io/korvane/%s@sha256:" + kDigest;
    auto service = [&](const std::string& name, const std::string& component) {
      return "\"" + name + "\":{\"image\":\"docker.io/korvane/" + component + "@sha256:" + kDigest + "\"}";
    };
    std::string core_service = core.empty() ? service("core", "core") : core;
    return "{\"name\":\"p\",\"services\":{" + core_service + "," + service("catalog-migrate", "core") +
           "," + service("workspace-maintenance", "core") + "," + service("frontend", "frontend") + "," +
           service("catalog-db", "catalog") + "," + service("qdrant", "qdrant") + "," +
           service("embedding", "embedding") + "," + service("embedding-model-init", "embedding") +
           extra + "}}";
  }

  // The fake answers every call with the same reply; the arguments of the first call, which is the
  // Compose render, are copied out when asked for.
  Report Run(const config::Installation& installation, const std::string& reply,
             std::vector<std::string>* args = nullptr) {
    FakeRunner runner([&](const Call&) { return Ok(reply); });
    Report report = CheckCompose(base::Context::Background(), runner, release_ + "/release.json",
                                 "linux/amd64", installation, manifest_);
    if (args && !runner.Calls().empty()) *args = runner.Calls()[0].args;
    return report;
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  std::string release_;
  Manifest manifest_;
};

// The expected order is project directory, env file, the release's Compose file, each override,
// then the catalog-maintenance profile and the config command. A change in that order fails this
// test.
TEST_F(CheckComposeTest, RendersTheReleaseWithTheCatalogMaintenanceProfile) {
  config::Installation installation = Load();
  std::vector<std::string> args;
  Report report = Run(installation, Services(), &args);
  EXPECT_TRUE(report.ok);
  ASSERT_EQ(report.checks.size(), 1u);
  EXPECT_EQ(report.checks[0].id, "compose-configuration");
  EXPECT_EQ(report.checks[0].outcome, "passed");
  std::vector<std::string> expected = {"compose", "--project-directory", installation.ProjectDirectory,
                                       "--env-file", installation.EnvFile, "-f",
                                       release_ + "/compose.yaml"};
  for (const std::string& o : installation.Overrides) {
    expected.push_back("-f");
    expected.push_back(o);
  }
  for (const char* w : {"--profile", "catalog-maintenance", "config", "--format", "json"}) {
    expected.push_back(w);
  }
  EXPECT_EQ(args, expected);
}

TEST_F(CheckComposeTest, RefusesUnreleasedServices) {
  config::Installation installation = Load();
  struct Case {
    const char* name;
    std::string reply;
    std::string failing;
  } cases[] = {
      {"extra service", Services(R"(,"backup":{"image":"busybox"})"), "compose-service"},
      {"source build", Services("", R"("core":{"image":"docker.io/korvane/core@sha256:)" + kDigest +
                                        R"(","build":{"context":"."}})"),
       "compose-image-core"},
      {"other platform", Services("", R"("core":{"image":"docker.io/korvane/core@sha256:)" + kDigest +
                                          R"(","platform":"linux/arm64"})"),
       "compose-image-core"},
      {"tag instead of digest", Services("", R"("core":{"image":"korvane/core:latest"})"),
       "compose-image-core"},
      {"migrator hidden", R"({"services":{}})", "compose-image-catalog-migrate"},
      {"not JSON", "services: {}", "compose-configuration"},
  };
  // compose-configuration is reported only when the reply cannot be parsed; otherwise each problem
  // appears under the id of the service or image concerned.
  for (const Case& c : cases) {
    Report report = Run(installation, c.reply);
    EXPECT_FALSE(report.ok) << c.name;
    EXPECT_EQ(OutcomeOf(report, c.failing), "error") << c.name;
    EXPECT_EQ(OutcomeOf(report, "compose-configuration"), c.failing == "compose-configuration" ? "error" : "<absent>")
        << c.name;
  }
}

// With the HTTPS transport enabled, its overlay is deleted from the project directory. The check
// must fail without running Docker until the release manifest lists the overlay, and then pass the
// release's copy instead of the project's.
TEST_F(CheckComposeTest, MissingTransportOverlayComesFromTheRelease) {
  ASSERT_TRUE(fixture_->EnableGitTransport("https"));
  config::Installation installation = Load();
  const std::string overlay = installation.ProjectDirectory + "/deploy/compose.git-https.yaml";
  ASSERT_EQ(::unlink(overlay.c_str()), 0);

  std::vector<std::string> args;
  Report refused = Run(installation, Services(), &args);
  EXPECT_EQ(OutcomeOf(refused, "compose-assets"), "error");
  // An empty args vector shows no Docker call was made.
  EXPECT_TRUE(args.empty());

  manifest_.files["deploy/compose.git-https.yaml"] = kDigest;
  Report report = Run(installation, Services(), &args);
  EXPECT_TRUE(report.ok);
  EXPECT_NE(std::find(args.begin(), args.end(), release_ + "/deploy/compose.git-https.yaml"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), overlay), args.end());
}

// Adds a "local" provider with an explicit HTTPS base URL to the fixture's model catalog; the
// fixture's own "openai" provider is expected to give a warning and never be probed.
TEST(CheckExternal, MissingCollaboratorsFailAndProvidersAreProbedByOrigin) {
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture);
  (*fixture)->descriptor["modelCatalog"]["providers"]["local"] = {
      {"endpoint", {{"baseUrl", "https://models.internal:8443/v1"}}},
      {"authentication", {{"mode", "none"}}},
      {"session", {{"mode", "openai_compatible"}}},
      {"models", {{"qwen", {{"session", {{"contextWindow", 8192}, {"maxTokens", 1024}, {"input", {"text"}}}}}}}}};
  ASSERT_TRUE((*fixture)->Write());
  auto installation = config::LoadPrepared((*fixture)->descriptor_path);
  ASSERT_TRUE(installation) << installation.error().Message();

  // Default ExternalDeps has neither function set, so the git and probe checks become errors.
  Report none = CheckExternal(base::Context::Background(), *installation, {});
  EXPECT_EQ(OutcomeOf(none, "workspace-remote"), "error");
  EXPECT_EQ(OutcomeOf(none, "provider-local"), "error");
  EXPECT_EQ(OutcomeOf(none, "provider-openai"), "warning");

  std::vector<std::string> probed;
  ExternalDeps deps;
  deps.check_git = [](const base::Context&, const config::Installation&) { return base::Status{}; };
  deps.probe_origin = [&](const base::Context&, const std::string& url) {
    probed.push_back(url);
    return base::Status{};
  };
  Report report = CheckExternal(base::Context::Background(), *installation, deps);
  EXPECT_TRUE(report.ok);
  // probe_origin receives the configured base URL as written, path included; reducing it to an
  // origin happens inside the probe.
  EXPECT_EQ(probed, std::vector<std::string>{"https://models.internal:8443/v1"});
  EXPECT_EQ(OutcomeOf(report, "provider-local"), "passed");
  // checks[1] is provider-local, whose field points at the endpoint setting that needs correcting.
  EXPECT_EQ(report.checks[1].field, "modelCatalog.providers.local.endpoint");
}

// The kernel text keeps its trailing newline and is only lower-cased, the missing os-release file
// yields an empty string, and a missing installation directory sets free_bytes_error.
TEST(InspectHost, ReadsReleasesLowerCasedAndFreeSpace) {
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture);
  const std::string kernel = (*fixture)->root + "/osrelease";
  ASSERT_TRUE(config::testing::InstallationFixture::WriteFile(kernel, "5.15.0-Microsoft-WSL2\n"));
  HostFacts facts = InspectHost((*fixture)->root, {kernel, (*fixture)->root + "/missing"});
  EXPECT_EQ(facts.kernel_release, "5.15.0-microsoft-wsl2\n");
  EXPECT_EQ(facts.os_release, "");
  EXPECT_FALSE(facts.free_bytes_error);
  EXPECT_GT(facts.free_bytes, 0u);
  EXPECT_TRUE(InspectHost((*fixture)->root + "/missing").free_bytes_error);
}

}  // namespace
}  // namespace krv::preflight
