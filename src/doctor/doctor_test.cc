/*
 * Drives RunWithProbe against a FakeRunner that answers each Docker call by its Label from a
 * Scenario map, a FakeProbe, and Deps lambdas that read the same Scenario, so each case changes
 * one field of a healthy installation. Cascade checks the ordered statuses, the OK flag and chosen
 * details for each variation. The other tests check that only the seven read calls are made, host
 * file permissions, the JSON encoding of hostile details, missing collaborators, volume validation
 * on its own, and which failures still count before the first workspace pull.
 */
#include "doctor/doctor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "config/testing/fixture.h"
#include "dockerstep/fake_runner.h"

namespace krv::doctor {
namespace {

using dockerstep::testing::Call;
using dockerstep::testing::ComposeWords;
using dockerstep::testing::Failed;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Ok;
using dockerstep::testing::Starts;

// SecretValues returns this value, so it is what the report must show as "[REDACTED]" wherever it
// appears.
const std::string kSecret = "sk-doctor-secret-42";

// Builds one JSON object per line, one for each service; only core varies, and the exited init
// service with no health is part of the healthy listing.
std::string Ps(const std::string& core_state, const std::string& core_health) {
  auto line = [](const std::string& service, const std::string& state, const std::string& health) {
    return nlohmann::json{{"Service", service}, {"State", state}, {"Health", health}, {"ExitCode", 0}}
               .dump() +
           "\n";
  };
  return line("core", core_state, core_health) + line("frontend", "running", "healthy") +
         line("qdrant", "running", "healthy") + line("embedding", "running", "healthy") +
         line("embedding-model-init", "exited", "");
}

// Declares all eight required top-level volumes and no services, so ValidateRendered passes
// without looking at mount coverage.
const char kVolumes[] =
    R"({"volumes":{"settings":{},"pi-state":{},"workspace-registry":{},"workspace-secrets":{},)"
    R"("sessions":{},"qdrant-data":{},"embedding-models":{},"auth-state":{}}})";

// Which Docker call this is, by its words.
std::string Label(const Call& call) {
  // Plain docker calls are matched on their raw words; the rest go through ComposeWords first, and
  // anything unmatched becomes "unexpected", which RunScenario answers with a failure.
  if (Starts(call.args, {"version"})) return "docker";
  if (Starts(call.args, {"compose", "version"})) return "compose";
  const auto words = ComposeWords(call.args);
  if (Starts(words, {"config", "--quiet"})) return "config-quiet";
  if (Starts(words, {"config", "--format", "json"})) return "config-json";
  if (Starts(words, {"ps"})) return "ps";
  if (Starts(words, {"exec", "-T", "core", "node", "-e"})) return "registry";
  if (Starts(words, {"exec", "-T", "core", "node", "dist/operator-command.js", "workflow-doctor"})) {
    return "workflow";
  }
  return "unexpected";
}

// Passes every target unless its name is listed in failures, and then fails with that text.
class FakeProbe : public HTTPProbe {
 public:
  std::map<std::string, std::string> failures;  // target name -> error
  base::Status Probe(const base::Context&, const HTTPProbeTarget& target) override {
    auto found = failures.find(target.Name);
    if (found == failures.end()) return {};
    return base::Fail(found->second);
  }
};

// A healthy installation; each test case changes one thing.
struct Scenario {
  // Registry output is never read, so an empty success passes; the workflow reply needs ready true
  // and at least one workspace.
  std::map<std::string, compose::Outcome> answers = {
      {"docker", Ok("27.0.1\n")},
      {"compose", Ok("2.29.0\n")},
      {"config-quiet", Ok("")},
      {"config-json", Ok(kVolumes)},
      {"ps", Ok(Ps("running", "healthy"))},
      {"registry", Ok("")},
      {"workflow", Ok(R"({"ready":true,"workspaces":2})")},
  };
  FakeProbe probe;
  bool secrets_readable = true;
  // False means no "auth-projection" check appears in the report.
  bool projection = false;        // the descriptor declares a runtime projection
  bool projection_ready = true;
  base::Result<AuthDiagnosticsSummary> auth = AuthDiagnosticsSummary{true, {"authentication ready"}};
  // A default Status is a success, so the Pi check passes unless a case sets a failure.
  base::Status pi;
};

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
    // Mode 0600 lets the files check pass by default.
    ASSERT_EQ(::chmod(installation_.EnvFile.c_str(), 0600), 0);
  }

  Report RunScenario(Scenario& s, std::vector<Call>* calls = nullptr) {
    // Lambdas capture s by reference, so the case's changes are seen during the run.
    FakeRunner runner([&](const Call& call) {
      auto found = s.answers.find(Label(call));
      return found == s.answers.end() ? Failed(1, "unexpected call") : found->second;
    });
    // The copy keeps the projection change from reaching the shared installation_.
    config::Installation installation = installation_;
    if (s.projection) installation.Authentication.RuntimeProjection = config::RuntimeProjection{"/x", 1, 1};
    Deps deps;
    deps.SecretValues = [&](const config::Installation&) -> base::Result<std::vector<std::string>> {
      if (!s.secrets_readable) return base::Fail("declared secret file could not be read");
      return std::vector<std::string>{kSecret};
    };
    deps.ModelProjectionDifferences = [](const config::Installation&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    deps.RuntimeAuthProjectionReady = [&](const config::Installation&) -> base::Status {
      if (s.projection_ready) return {};
      return base::Fail("not ready");
    };
    deps.AuthDiagnostics = [&](const base::Context&, compose::Runner&, const config::Installation&) {
      return s.auth;
    };
    // AdmissionsOpenWhenIdle stays unset, so the Pi check rests on PiDoctor alone.
    deps.PiDoctor = [&](const base::Context&, compose::Runner&) { return s.pi; };
    // Uses a background context with no deadline.
    auto report = RunWithProbe(base::Context::Background(), &runner, &s.probe, installation, deps);
    EXPECT_TRUE(report) << report.error().Message();
    if (calls != nullptr) *calls = runner.Calls();
    return *report;
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  config::Installation installation_;
};

// "name=status" for every check, and the detail of the named ones.
std::string Statuses(const Report& report) {
  std::string text;
  // Every entry is followed by a space, trailing one included, which the expected strings match.
  for (const Check& check : report.Checks) text += check.Name + "=" + check.Status + " ";
  return text;
}

std::string DetailOf(const Report& report, const std::string& name) {
  for (const Check& check : report.Checks) {
    if (check.Name == name) return check.Detail;
  }
  // A distinct marker, so a missing check can't match an expected empty detail.
  return "<absent>";
}

TEST_F(DoctorTest, Cascade) {
  struct Case {
    std::string what;
    std::function<void(Scenario&)> vary;
    std::string statuses;
    std::map<std::string, std::string> details;
  };
  const std::string all_passed =
      "descriptor=passed model-projection=passed files=passed docker=passed compose=passed "
      "configuration=passed authentication=passed services=passed core-http=passed "
      "frontend-http=passed workspace-registry=passed workflow=passed pi=passed ";
  // The three host checks that pass in every case except unreadable secrets.
  const std::string head = "descriptor=passed model-projection=passed files=passed ";
  // Each case changes one thing. Missing Docker skips everything after it, and the checks that
  // wait on core or frontend give their own reasons. Compose output of only whitespace fails as
  // "returned no output". An exited core skips authentication and the container checks; a starting
  // core fails authentication instead. A failed plain config still runs the container checks, yet
  // fails the registry without running its script. Unreadable secrets skip every Docker check. A
  // secret inside an authentication message fails authentication even when Ready is true.
  const Case cases[] = {
      {"healthy", [](Scenario&) {}, all_passed, {{"docker", "27.0.1"}, {"compose", "2.29.0"}}},
      {"docker missing",
       [](Scenario& s) { s.answers["docker"] = Failed(127, "docker: not found"); },
       head + "docker=failed compose=skipped configuration=skipped authentication=skipped "
              "services=skipped core-http=skipped frontend-http=skipped workspace-registry=skipped "
              "workflow=skipped pi=skipped ",
       {{"docker", "Docker Engine failed (exit 127): docker: not found"},
        {"frontend-http", "frontend is unavailable"},
        {"services", "Docker Engine is unavailable"},
        {"pi", "core is unavailable"}}},
      {"compose missing",
       [](Scenario& s) { s.answers["compose"] = Ok(" \n"); },
       head + "docker=passed compose=failed configuration=skipped authentication=skipped "
              "services=skipped core-http=skipped frontend-http=skipped workspace-registry=skipped "
              "workflow=skipped pi=skipped ",
       {{"compose", "Docker Compose returned no output"},
        {"configuration", "Docker Compose is unavailable"}}},
      {"stopped",
       [](Scenario& s) { s.answers["ps"] = Ok(Ps("exited", "")); },
       head + "docker=passed compose=passed configuration=passed authentication=skipped "
              "services=failed core-http=skipped frontend-http=skipped "
              "workspace-registry=skipped workflow=skipped pi=skipped ",
       {{"authentication", "core is unavailable"},
        {"services", "core is not healthy (exited/)"},
        {"workflow", "core is not running"}}},
      {"unhealthy core",
       [](Scenario& s) { s.answers["ps"] = Ok(Ps("running", "starting")); },
       head + "docker=passed compose=passed configuration=passed authentication=failed "
              "services=failed core-http=skipped frontend-http=skipped "
              "workspace-registry=skipped workflow=skipped pi=skipped ",
       {{"authentication", "core is running but unhealthy"},
        {"core-http", "required services are not healthy"}}},
      {"ps fails",
       [](Scenario& s) { s.answers["ps"] = Failed(1, "cannot connect"); },
       head + "docker=passed compose=passed configuration=passed authentication=skipped "
              "services=failed core-http=skipped frontend-http=skipped "
              "workspace-registry=skipped workflow=skipped pi=skipped ",
       {{"services", "Compose service status failed (exit 1): cannot connect"}}},
      {"configuration invalid",
       [](Scenario& s) { s.answers["config-quiet"] = Failed(15, "bad yaml"); },
       head + "docker=passed compose=passed configuration=failed authentication=skipped "
              "services=passed core-http=passed frontend-http=passed workspace-registry=failed "
              "workflow=passed pi=passed ",
       {{"configuration", "Compose configuration failed (exit 15): bad yaml"},
        {"workspace-registry",
         "workspace-registry cannot be checked because Compose configuration is invalid"}}},
      {"secrets unreadable",
       [](Scenario& s) { s.secrets_readable = false; },
       "descriptor=passed model-projection=passed files=failed docker=skipped compose=skipped "
       "configuration=skipped authentication=skipped services=skipped core-http=skipped "
       "frontend-http=skipped workspace-registry=skipped workflow=skipped pi=skipped ",
       {{"files", "declared secret files could not be read"},
        {"docker", "declared secret files are unavailable"}}},
      {"projection not ready",
       [](Scenario& s) {
         // With a declared projection that is not ready, the report stops right after
         // auth-projection.
         s.projection = true;
         s.projection_ready = false;
       },
       head + "auth-projection=failed ",
       {{"auth-projection", "runtime authentication projection is unavailable"}}},
      {"projection ready",
       [](Scenario& s) { s.projection = true; },
       "descriptor=passed model-projection=passed files=passed auth-projection=passed " +
           all_passed.substr(head.size()),
       {}},
      {"secret in authentication message",
       [](Scenario& s) { s.auth = AuthDiagnosticsSummary{true, {"key " + kSecret}}; },
       head + "docker=passed compose=passed configuration=passed authentication=failed "
              "services=passed core-http=passed frontend-http=passed workspace-registry=passed "
              "workflow=passed pi=passed ",
       {{"authentication", "container-local authentication diagnostics failed"}}},
      {"container checks fail",
       [](Scenario& s) {
         // The secret in the probe error must show as "[REDACTED]" in the detail.
         s.probe.failures["frontend"] = "frontend HTTP probe failed (exit 8): 502 " + kSecret;
         // The expected detail shows the line break and indentation reduced to single spaces.
         s.answers["registry"] = Failed(1, "Error: ENOENT active.json\n  at x");
         // Ready but with zero workspaces, the workflow doctor fails.
         s.answers["workflow"] = Ok(R"({"ready":true,"workspaces":0})");
         // A failed Pi doctor keeps its message, with the secret redacted.
         s.pi = base::Fail("Pi version contract mismatch: " + kSecret);
       },
       head + "docker=passed compose=passed configuration=passed authentication=passed "
              "services=passed core-http=passed frontend-http=failed workspace-registry=failed "
              "workflow=failed pi=failed ",
       {{"frontend-http", "frontend HTTP probe failed (exit 8): 502 [REDACTED]"},
        {"workspace-registry",
         "container-local workspace registry failed (exit 1): Error: ENOENT active.json at x"},
        {"workflow", "container-local workflow doctor returned an invalid or failing report"},
        {"pi", "Pi version contract mismatch: [REDACTED]"}}},
      {"bind mounts instead of volumes",
       [](Scenario& s) {
         // No top-level volumes, so coverage decides: "/data" covers the five core targets under
         // it, "/qdrant" covers "/qdrant/storage", and "/root/.ollama/" matches once its trailing
         // slash is stripped.
         s.answers["config-json"] = Ok(
             R"({"services":{"core":{"volumes":[{"type":"bind","target":"/data"},{"type":"bind","target":"/home/korv/.pi"}]},)"
             R"("qdrant":{"volumes":[{"type":"volume","target":"/qdrant"}]},"embedding":{"volumes":[{"type":"volume","target":"/root/.ollama/"}]}}})");
       },
       all_passed, {}},
  };
  for (const Case& c : cases) {
    // A fresh Scenario each time, so no change carries over to the next case.
    Scenario s;
    c.vary(s);
    Report report = RunScenario(s);
    EXPECT_EQ(Statuses(report), c.statuses) << c.what;
    // Only the fully healthy statuses pass; the projection case adds auth-projection, so it is
    // named separately.
    EXPECT_EQ(report.OK, c.statuses == all_passed || c.what == "projection ready") << c.what;
    for (const auto& [name, detail] : c.details) {
      EXPECT_EQ(DetailOf(report, name), detail) << c.what << " " << name;
    }
  }
}

TEST_F(DoctorTest, OnlyReadOnlyDockerCommands) {
  Scenario s;
  std::vector<Call> calls;
  RunScenario(s, &calls);
  // Docker version, Compose version, the two config reads, ps, the registry script and the
  // workflow doctor; the probe and the Deps lambdas never call the runner.
  EXPECT_EQ(calls.size(), 7u);
  for (const Call& call : calls) EXPECT_NE(Label(call), "unexpected");
}

TEST_F(DoctorTest, HostFilePermissions) {
  // Group read permission, 0640 & 0077 = 0040, fails the check.
  ASSERT_EQ(::chmod(installation_.EnvFile.c_str(), 0640), 0);
  Scenario s;
  Report report = RunScenario(s);
  EXPECT_EQ(DetailOf(report, "files"), "required host file has unsafe permissions: installation.env");
  ASSERT_EQ(::chmod(installation_.EnvFile.c_str(), 0600), 0);
  // The fake SecretValues still succeeds after the unlink, so the files check itself reports the
  // missing secret file by its base name.
  ASSERT_EQ(::unlink(fixture_->secrets_file.c_str()), 0);
  report = RunScenario(s);
  EXPECT_EQ(DetailOf(report, "files"), "required host file is unavailable: secrets.env");
}

TEST_F(DoctorTest, JSONStaysValidWithHostileDetails) {
  Scenario s;
  // Control bytes, an escape sequence, invalid UTF-8, the secret and quotes all end up in the
  // docker detail.
  s.answers["docker"] = Failed(1, "bad \x01\x1b[31m \xff\xfe " + kSecret + " \"quoted\"");
  Report report = RunScenario(s);
  const std::string encoded = EncodeJSON(report);
  // Throws, failing the test, if the encoding is not valid JSON.
  auto doc = nlohmann::json::parse(encoded);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(encoded.find(kSecret), std::string::npos);
  // Index 3 is docker, after descriptor, model-projection and files.
  EXPECT_EQ(doc["checks"][3]["name"], "docker");
  EXPECT_NE(doc["checks"][3]["detail"].get<std::string>().find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(Human(report).substr(0, 50), "descriptor: passed - installation descriptor is lo");
}

TEST_F(DoctorTest, MissingCollaboratorsAreErrors) {
  FakeProbe probe;
  FakeRunner runner([](const Call&) { return Ok(""); });
  // Empty Deps are enough, since both calls return before any dependency is used.
  auto no_runner = RunWithProbe(base::Context::Background(), nullptr, &probe, installation_, {});
  EXPECT_EQ(no_runner.error().Message(), "doctor requires a Docker command runner");
  auto no_probe = RunWithProbe(base::Context::Background(), &runner, nullptr, installation_, {});
  EXPECT_EQ(no_probe.error().Message(), "doctor requires an HTTP probe");
}

TEST(DoctorVolumes, Validation) {
  const std::string mounts_prefix =
      R"({"services":{"qdrant":{"volumes":[{"type":"volume","target":"/qdrant/storage"}]},)"
      R"("embedding":{"volumes":[{"type":"bind","target":"/root/.ollama"}]},"core":{"volumes":[)";
  // Wraps the given core mounts into a document whose qdrant and embedding mounts already cover
  // their targets.
  auto with_core = [&](const std::string& mounts) { return mounts_prefix + mounts + "]}}}"; };
  const std::string core_ok =
      R"({"type":"bind","target":"/data/"},{"type":"volume","target":"/home/korv/.pi"})";
  // A read-only sessions bind is ignored, and tmpfs at "/" covers nothing. "/dat" and
  // "/data/settingsx" are not prefixes at a separator. With only the settings volume declared and
  // no services, the first missing volume, pi-state, is named. "[]" and a short-syntax mount
  // string are not objects, so decoding fails.
  const std::pair<std::string, std::string> cases[] = {
      {kVolumes, ""},
      {with_core(core_ok), ""},
      {with_core(R"({"type":"bind","target":"/data/settings"},{"type":"bind","target":"/data/sessions","read_only":true})"),
       "rendered Compose configuration is missing persistent mount pi-state"},
      {with_core(R"({"type":"volume","target":"/home/korv/.pi"},{"type":"bind","target":"/data/settings"},)"
                 R"({"type":"bind","target":"/data/workspace-registry"},{"type":"bind","target":"/data/workspace-secrets"},)"
                 R"({"type":"bind","target":"/data/sessions","read_only":true},{"type":"bind","target":"/data/auth"})"),
       "rendered Compose configuration is missing persistent mount sessions"},
      {with_core(R"({"type":"tmpfs","target":"/"})"),
       "rendered Compose configuration is missing persistent mount settings"},
      {with_core(R"({"type":"bind","target":"/dat"},{"type":"bind","target":"/data/settingsx"})"),
       "rendered Compose configuration is missing persistent mount settings"},
      {R"({"volumes":{"settings":{}}})", "rendered Compose configuration is missing required volume pi-state"},
      {"[]", "Compose returned invalid rendered configuration"},
      {with_core(R"("./data:/data")"), "Compose returned invalid rendered configuration"},
  };
  for (const auto& [text, error] : cases) {
    auto valid = ValidateVolumes(text);
    if (error.empty()) {
      EXPECT_TRUE(valid) << text << ": " << valid.error().Message();
    } else {
      // ASSERT stops here so a passing status's error is never read.
      ASSERT_FALSE(valid) << text;
      EXPECT_EQ(valid.error().Message(), error);
    }
  }
}

TEST(DoctorFreshInstallation, RegistryAndWorkflowFailuresDoNotCountBeforeFirstPull) {
  EXPECT_TRUE(AwaitingFirstWorkspace("uninitialized", 0));
  EXPECT_FALSE(AwaitingFirstWorkspace("uninitialized", 2));
  EXPECT_FALSE(AwaitingFirstWorkspace("active", 0));

  Report report;
  report.Checks = {{"docker", kPassed, "27.0"},
                   {"workspace-registry", kFailed, "no active state"},
                   {"workflow", kFailed, "no workspaces"},
                   {"pi", kFailed, "Pi runtime down"},
                   {"frontend-http", kSkipped, "core is not running"}};
  auto names = [](const std::vector<Check>& checks) {
    std::vector<std::string> out;
    for (const Check& check : checks) out.push_back(check.Name);
    return out;
  };
  // With awaiting set, the failed registry and workflow checks drop out, and the rest keep report
  // order.
  EXPECT_EQ(names(CountedFailures(report, true)),
            (std::vector<std::string>{"pi", "frontend-http"}));
  EXPECT_EQ(names(CountedFailures(report, false)),
            (std::vector<std::string>{"workspace-registry", "workflow", "pi", "frontend-http"}));

  // Skipped registry and workflow checks still count: core never answered.
  Report skipped;
  skipped.Checks = {{"workspace-registry", kSkipped, "core is not running"},
                    {"workflow", kFailed, "no workspaces"}};
  EXPECT_EQ(names(CountedFailures(skipped, true)),
            (std::vector<std::string>{"workspace-registry"}));
  // A report with no checks yields the single failed "report" entry even when awaiting.
  EXPECT_EQ(names(CountedFailures(Report{}, true)), (std::vector<std::string>{"report"}));
}

}  // namespace
}  // namespace krv::doctor
