/*
 * Drives installationPreflightCommand end to end with every outside collaborator replaced: a fake
 * docker runner that answers through a swappable function, canned document validation and probe
 * helpers, fixed host facts and an in-memory environment. Each test builds a fresh installation
 * fixture with one workspace, a bootstrap file and a written release, runs the command on an
 * argument vector, and reads the printed report back through DecodeReport. The cases cover usage
 * errors, the environment given to the docker runner, preflight failures, the sealed plan and its
 * key file, plan failures that must leave no file behind, and redaction of secrets from probe
 * text.
 */
#include "preflight/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "config/testing/fixture.h"
#include "dockerstep/fake_runner.h"
#include "plan/plan.h"
#include "preflight/testing.h"
#include "safeio/files.h"

namespace krv::preflight {
namespace {

using dockerstep::testing::Call;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Failed;
using dockerstep::testing::Ok;
using Fixture = config::testing::InstallationFixture;

// The digest the fake manifest replies and the Compose image references share, so both agree with
// the release written in SetUp.
const std::string& kDigest = testing::kImageDigest;

using testing::CountingRandom;

// Uses lstat, so a symbolic link or dangling link at the path still counts as present when a test
// asserts that nothing was written.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Answers the docker calls of a healthy amd64 host whose release images and
// Compose configuration are all in order.
compose::Outcome HealthyDocker(const Call& call) {
  // Replies are chosen by the argument vector alone; standard input is ignored.
  const auto& a = call.args;
  if (a.size() >= 1 && a[0] == "info") {
    return Ok(R"({"OSType":"linux","Architecture":"x86_64","NCPU":8,"MemTotal":17179869184})");
  }
  if (a == std::vector<std::string>{"compose", "version", "--short"}) return Ok("2.29.1\n");
  // A manifest inspection with exactly four arguments gets one linux/amd64 descriptor whose digest
  // is kDigest.
  if (a.size() == 4 && a[0] == "manifest") {
    return Ok(R"({"Descriptor":{"digest":"sha256:)" + kDigest +
              R"(","platform":{"architecture":"amd64","os":"linux"}}})");
  }
  // Any Compose call ending in "json" gets eight services over five components; several services
  // share the core and embedding images, and every reference is pinned to the same digest.
  if (!a.empty() && a[0] == "compose" && a.back() == "json") {
    std::string services;
    for (auto [service, component] :
         {std::pair<const char*, const char*>{"core", "core"}, {"catalog-migrate", "core"},
          {"workspace-maintenance", "core"}, {"frontend", "frontend"}, {"catalog-db", "catalog"},
          {"qdrant", "qdrant"}, {"embedding", "embedding"}, {"embedding-model-init", "embedding"}}) {
      if (!services.empty()) services += ",";
      services += std::string("\"") + service + "\":{\"image\":\"docker.io/k/" + component +
                  "@sha256:" + testing::kImageDigest + "\"}";
    }
    return Ok("{\"services\":{" + services + "}}");
  }
  // Every other call fails with exit code 125, so a docker call the command should not make shows
  // up as a failing check.
  return Failed(125, "unexpected call");
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = Fixture::Create();
    ASSERT_TRUE(fixture);
    f_ = std::move(*fixture);
    // The project directory is made private (0700); PreflightFailures contrasts it with the
    // release directory, which fails the installation-directory check.
    ASSERT_EQ(::chmod(f_->project.c_str(), 0700), 0);
    ws_ = f_->root + "/workspaces";
    ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/workspace.yaml", "id: sales\n"));
    bootstrap_ = f_->project + "/deploy/local/database-bootstrap.yaml";
    ASSERT_TRUE(Fixture::WriteFile(bootstrap_, "schemaVersion: 1\ndatabases: []\n", 0600));
    base::Result<std::string> release = testing::WriteRelease(f_->root + "/release", 1ULL << 34);
    ASSERT_TRUE(release);
    release_ = *release;
    // The plan output lies under the fixture root but outside the workspaces directory, which the
    // plan-in-workspace case relies on.
    out_dir_ = f_->root + "/plans";
    ASSERT_EQ(::mkdir(out_dir_.c_str(), 0700), 0);
    output_ = out_dir_ + "/plan.json";
    // PlanFailuresWriteNothing calls SetUp again for each case, so every field a case can change
    // is reset here.
    answer_ = HealthyDocker;
    during_probe_ = nullptr;
    probe_exit_ = 0;

    // Lookups read only env_, so the test decides exactly which variables exist.
    deps_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    deps_.getcwd = [this]() -> base::Result<std::string> { return f_->root; };
    // Records the environment the runner is built with and returns a Forward, so docker_ and its
    // recorded calls outlive the runner the command destroys.
    deps_.new_runner = [this](std::vector<std::string> environment) -> std::unique_ptr<compose::Runner> {
      docker_environment_ = environment;
      return std::make_unique<Forward>(docker_);
    };
    deps_.inspect_host = [](const std::string&) {
      HostFacts facts;
      facts.os = "linux";
      facts.arch = "amd64";
      facts.free_bytes = 1ULL << 40;
      return facts;
    };
    // Records each validation's arguments, checks the descriptor path passed in, and always
    // reports success.
    deps_.validate_documents = [this](const base::Context&, const std::string& descriptor,
                                      const std::vector<std::string>& args) {
      validations_.push_back(args);
      EXPECT_EQ(descriptor, f_->descriptor_path);
      return HelperRun{0, R"({"schema_version":1,"ok":true,"issues":[]})"};
    };
    // Records the probe arguments and runs during_probe_ before replying, which lets a case edit
    // inputs while the checks are running.
    deps_.workspace_documents = [this](const base::Context&, const std::vector<std::string>& args) {
      probe_args_ = args;
      if (during_probe_) during_probe_();
      return HelperRun{probe_exit_, probe_reply_};
    };
    deps_.external.check_git = [](const base::Context&, const config::Installation&) { return base::Status{}; };
    deps_.external.probe_origin = [](const base::Context&, const std::string&) { return base::Status{}; };
    deps_.random = &random_;
  }

  // Adapts the fixture-owned FakeRunner to the owning unique_ptr that new_runner must return.
  struct Forward : compose::Runner {
    explicit Forward(FakeRunner& target) : target_(target) {}
    compose::Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
                         const std::optional<std::string>& in) override {
      return target_.Run(ctx, args, in);
    }
    FakeRunner& target_;
  };

  // Clears out_ first so Printed and Outcome see only this run's output; an empty installation
  // means no global --installation was given.
  int Run(std::vector<std::string> args, const std::string& installation = "") {
    out_.str("");
    return installationPreflightCommand(base::Context::Background(), installation, args, out_, deps_);
  }

  std::vector<std::string> PlanArgs() {
    return {"plan", "--workspaces", ws_, "--release", release_, "--output", output_, "--json"};
  }

  // On undecodable output it records a test failure with the text and returns an empty report, so
  // Outcome then gives "<absent>".
  Report Printed() {
    base::Result<Report> report = DecodeReport(out_.str());
    EXPECT_TRUE(report) << out_.str();
    return report ? *report : Report{};
  }

  std::string Outcome(const std::string& id) {
    for (const Check& c : Printed().checks) {
      if (c.id == id) return c.outcome;
    }
    return "<absent>";
  }

  std::unique_ptr<Fixture> f_;
  std::string ws_, bootstrap_, release_, out_dir_, output_;
  // Holds the three variables the docker child should receive, plus an API key and the
  // installation variable that must be left out.
  std::map<std::string, std::string> env_ = {{"PATH", "/usr/bin"}, {"HOME", "/root"},
                                             {"DOCKER_HOST", "unix:///run/docker.sock"},
                                             {"OPENAI_API_KEY", "sk-secret"},
                                             {"KORVANE_INSTALLATION", "/x"}};
  std::function<compose::Outcome(const Call&)> answer_;
  // The runner calls answer_ through a lambda, so a test can swap answer_ after the fixture is
  // built.
  FakeRunner docker_{[this](const Call& call) { return answer_(call); }};
  std::vector<std::string> docker_environment_;
  std::vector<std::vector<std::string>> validations_;
  std::vector<std::string> probe_args_;
  int probe_exit_ = 0;
  // Default probe reply: success with one passing database-sales check.
  std::string probe_reply_ =
      R"({"schema_version":1,"ok":true,"checks":[{"id":"database-sales","outcome":"passed","field":"databases[0]","action":"Keep it reachable."}]})";
  std::function<void()> during_probe_;
  CountingRandom random_;
  Deps deps_;
  std::ostringstream out_;
};

TEST_F(CommandTest, UsageErrors) {
  // Each vector is malformed: a flag from the other subcommand, a missing or repeated --directory,
  // a flag without a value, an unknown flag, or an incomplete plan.
  const std::vector<std::string> cases[] = {
      {"preflight", "--directory", "/a", "--workspaces", "/b", "--json"},
      {"preflight"},
      {"preflight", "--directory", "/a", "--directory", "/a"},
      {"preflight", "--directory"},
      {"preflight", "--directory", "/a", "--verbose"},
      {"preflight", "--directory", "/a", "--output", "/p"},
      {"plan", "--workspaces", "/w", "--release", "/r"},
      {"plan", "--workspaces", "/w", "--release", "/r", "--output", "/o", "--directory", "/d"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args, "/i/korvane-installation.yaml"), 2);
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    // With --json the whole output is a single usage check in the report format, ending in a
    // newline.
    if (json) {
      EXPECT_EQ(out_.str(),
                R"({"schema_version":1,"ok":false,"checks":[{"id":"usage","outcome":"error","field":"CLI","action":"Use installation preflight --directory PATH [--release MANIFEST] [--json], or --installation ABS_PATH installation plan --workspaces PATH --release MANIFEST --output NEW_PLAN [--bootstrap PATH] [--json]."}]})"
                "\n");
    } else {
      EXPECT_TRUE(out_.str().starts_with("error [usage] CLI: Use installation preflight")) << out_.str();
    }
  }
  // plan needs the global --installation.
  std::vector<std::string> plan = PlanArgs();
  // plan without the global --installation is a usage error and is rejected before docker is asked
  // anything.
  EXPECT_EQ(Run(plan, ""), 2);
  EXPECT_TRUE(docker_.Calls().empty());
}

TEST_F(CommandTest, PreflightPassesAHealthyHostWithTheReducedDockerEnvironment) {
  EXPECT_EQ(Run({"preflight", "--directory", "project", "--release", release_}), 0);
  const std::string text = out_.str();
  EXPECT_NE(text.find("passed [image-embedding] release.images.embedding:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("warning [prepared-inputs] documents: Host preflight alone is not an "
                             "executable plan; complete application validation and release "
                             "selection at step 5.\n"))
      << text;
  // Only PATH, HOME and DOCKER_HOST reach the docker child; the API key and KORVANE_INSTALLATION
  // are filtered out.
  EXPECT_EQ(docker_environment_,
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "DOCKER_HOST=unix:///run/docker.sock"}));
  // Preflight never passes a "config" argument to docker.
  for (const Call& call : docker_.Calls()) {
    EXPECT_EQ(std::find(call.args.begin(), call.args.end(), "config"), call.args.end()) << "no Compose rendering";
  }
}

TEST_F(CommandTest, PreflightFailures) {
  // Not a private directory: nothing asks the daemon.
  EXPECT_EQ(Run({"preflight", "--directory", f_->root + "/release", "--json"}), 1);
  EXPECT_EQ(Outcome("installation-directory"), "error");
  EXPECT_EQ(Outcome("prepared-inputs"), "warning");
  EXPECT_TRUE(docker_.Calls().empty());

  // A broken manifest is reported even then.
  ASSERT_TRUE(Fixture::WriteFile(f_->root + "/release/compose.yaml", "services: {changed: {}}\n"));
  EXPECT_EQ(Run({"preflight", "--directory", f_->root + "/release", "--release", release_, "--json"}), 1);
  EXPECT_EQ(Outcome("release-manifest"), "error");

  // The disk requirement comes from the release when it loads.
  ASSERT_TRUE(Fixture::WriteFile(f_->root + "/release/compose.yaml", "services: {}\n"));
  deps_.inspect_host = [](const std::string&) {
    HostFacts facts;
    facts.os = "linux";
    facts.arch = "amd64";
    facts.free_bytes = 12ULL << 30;  // enough by default, not for this release
    return facts;
  };
  EXPECT_EQ(Run({"preflight", "--directory", f_->project, "--json"}), 0);
  // The same host passes without --release and fails with it, so the disk check takes its
  // requirement from the loaded release.
  EXPECT_EQ(Run({"preflight", "--directory", f_->project, "--release", release_, "--json"}), 1);
  EXPECT_EQ(Outcome("installation-disk"), "error");
  EXPECT_EQ(Outcome("image-core"), "<absent>");  // image checks need an ok report
}

TEST_F(CommandTest, PlanWritesAVerifiableSealedPlan) {
  ASSERT_EQ(Run(PlanArgs(), f_->descriptor_path), 0) << out_.str();
  Report report = Printed();
  EXPECT_EQ(report.checks.back().id, "workspace-readiness");
  EXPECT_EQ(Outcome("compose-configuration"), "passed");
  EXPECT_EQ(Outcome("database-sales"), "passed");
  // Validation runs twice, and the "documents change during validation" case fails when the second
  // run's result differs from the first.
  ASSERT_EQ(validations_.size(), 2u);
  EXPECT_EQ(validations_[0], (std::vector<std::string>{"validate", "--workspaces", ws_, "--bootstrap",
                                                       bootstrap_, "--json"}));
  EXPECT_EQ(probe_args_, (std::vector<std::string>{"probe", "--directory", ws_, "--bootstrap",
                                                   bootstrap_, "--json"}));
  // At least one docker call has to carry the catalog-maintenance argument.
  bool profile = false;
  for (const Call& call : docker_.Calls()) {
    profile = profile || std::find(call.args.begin(), call.args.end(), "catalog-maintenance") != call.args.end();
  }
  EXPECT_TRUE(profile);

  // The plan is read with a 4 MiB cap and its key with 64 bytes; both must be canonical private
  // regular files, and VerifyPlan checks the plan against that key.
  base::Result<std::string> bytes = safeio::ReadCanonicalPrivateRegular(output_, 1 << 22);
  base::Result<std::string> key = safeio::ReadCanonicalPrivateRegular(output_ + ".key", 64);
  ASSERT_TRUE(bytes && key);
  EXPECT_TRUE(plan::VerifyPlan(*bytes, *key));
  auto plan = nlohmann::json::parse(*bytes);
  EXPECT_EQ(plan["platform"], "linux/amd64");
  EXPECT_EQ(plan["installation"]["Path"], f_->descriptor_path);
  EXPECT_EQ(plan["release"]["revision"], std::string(40, 'c'));
  EXPECT_EQ(plan["report"]["checks"].size(), report.checks.size());
  // The API key value from env_, which starts with "sk-", must not reach the plan file.
  EXPECT_EQ(bytes->find("sk-"), std::string::npos);

  // Never over an existing plan or key.
  const std::string before = *bytes;
  // A second plan to the same output fails at plan-output and leaves both the plan and the key
  // byte for byte unchanged.
  EXPECT_EQ(Run(PlanArgs(), f_->descriptor_path), 1);
  EXPECT_EQ(Outcome("plan-output"), "error");
  EXPECT_EQ(*safeio::ReadCanonicalPrivateRegular(output_, 1 << 22), before);
  EXPECT_EQ(*safeio::ReadCanonicalPrivateRegular(output_ + ".key", 64), *key);
}

TEST_F(CommandTest, PlanFailuresWriteNothing) {
  // Each case names a fault, the setup that injects it, and the check id expected to report an
  // error.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failing;
  } cases[] = {
      {"output inside the workspaces", [&] { output_ = ws_ + "/plan.json"; }, "plan-in-workspace"},
      {"document validation missing", [&] { deps_.validate_documents = nullptr; }, "application-documents"},
      {"documents report issues",
       [&] {
         deps_.validate_documents = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
           return HelperRun{1, R"({"ok":false})"};
         };
       },
       "application-documents"},
      {"documents change during validation",
       [&] {
         // A counter captured by the lambda makes the first validation exit 0 and every later one
         // exit 1.
         deps_.validate_documents = [n = 0](const base::Context&, const std::string&,
                                            const std::vector<std::string>&) mutable {
           return HelperRun{++n == 1 ? 0 : 1, R"({"ok":true})"};
         };
       },
       "changed-documents"},
      {"link in the workspaces",
       [&] { ASSERT_EQ(::symlink("/etc/hostname", (ws_ + "/sales/link").c_str()), 0); }, "input-snapshot"},
      {"input edited during the checks",
       [&] { during_probe_ = [&] { ASSERT_TRUE(Fixture::WriteFile(ws_ + "/sales/workspace.yaml", "id: other\n")); }; },
       "changed-inputs"},
      {"probe helper missing", [&] { deps_.workspace_documents = nullptr; }, "database-probes"},
      {"probe helper failed quietly", [&] { probe_exit_ = 3; }, "database-probes"},
      {"git check missing", [&] { deps_.external.check_git = nullptr; }, "workspace-remote"},
      {"backup service", [&] {
         answer_ = [](const Call& call) {
           if (!call.args.empty() && call.args[0] == "compose" && call.args.back() == "json") {
             compose::Outcome o = HealthyDocker(call);
             // The healthy Compose reply ends in "}}", closing the services object and the outer
             // object, so inserting two characters from the end adds a backup service whose image
             // has no digest.
             o.result.Stdout.insert(o.result.Stdout.size() - 2, R"(,"backup":{"image":"busybox"})");
             return o;
           }
           return HealthyDocker(call);
         };
       },
       "compose-service"},
  };
  // SetUp and TearDown run by hand around each case, so every case starts from a fresh fixture and
  // fresh fields.
  for (Case& c : cases) {
    SetUp();
    c.arrange();
    EXPECT_EQ(Run(PlanArgs(), f_->descriptor_path), 1) << c.name;
    EXPECT_EQ(Outcome(c.failing), "error") << c.name << "\n" << out_.str();
    EXPECT_FALSE(Exists(output_) || Exists(output_ + ".key")) << c.name;
    TearDown();
  }
}

TEST_F(CommandTest, ProbeReportTextIsRedacted) {
  // The secret lives in a file the descriptor points to through KRV_DATABASE_PASSWORD_FILE, and
  // the probe reply echoes it back.
  ASSERT_TRUE(Fixture::WriteFile(f_->root + "/db-password", "hunter2-very-secret\n", 0600));
  f_->env["KRV_DATABASE_PASSWORD_FILE"] = f_->root + "/db-password";
  ASSERT_TRUE(f_->Write());
  probe_reply_ =
      R"({"schema_version":1,"ok":true,"checks":[{"id":"database-sales","outcome":"warning","field":"f","action":"login hunter2-very-secret refused"}]})";
  Run(PlanArgs(), f_->descriptor_path);
  // The check must still be printed with its secret removed, so the probe text is redacted rather
  // than dropped.
  EXPECT_EQ(out_.str().find("hunter2"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("database-sales"), std::string::npos);
}

}  // namespace
}  // namespace krv::preflight
