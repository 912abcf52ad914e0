/*
 * Tests setup's run, its authentication arguments, the frontend URL and how the setup command
 * settles the installation. SetupRunTest mixes gtest with Sandbox. SetUp replaces every Deps
 * collaborator with a lambda that records what it was asked. A FakeRunner sends every Docker call
 * to Answer, which answers the host version and architecture checks itself and logs the remaining
 * Compose words into events_. Each test sets request_, arch_, replies_, start_result_ or report_
 * before RunSetup, then compares events_, the error message, out_ and files on disk. Init must run
 * before anything else, because every path and request_ answer comes from it.
 */
#include "setup/setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dockerstep/fake_runner.h"
#include "service/service.h"
#include "setup/command.h"
#include "setup/test_support.h"

namespace krv::setup {
namespace {

using dockerstep::testing::Call;
using dockerstep::testing::ComposeWords;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Failed;
using dockerstep::testing::Ok;
using dockerstep::testing::Starts;
using testing::InstallationFixture;

// Uses lstat, so a dangling symlink still counts as present; the tests use this to show that a
// failed run left no installation directory behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Joins with single spaces and no leading space, e.g. {"config","--quiet"} gives "config --quiet";
// both events_ and Answer's exact matches rely on this form.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

class SetupRunTest : public ::testing::Test, protected testing::Sandbox {
 protected:
  // Init runs first because it fills request_ and the paths the lambdas and assertions read; the
  // defaults below turn the request into a configure-only run with local authentication.
  void SetUp() override {
    Init();
    request_.ConfigureOnly = true;
    request_.AuthMode = "local";
    request_.AuthPublicURL = "https://korvane.example";
    request_.AuthAdminUser = "admin";
    request_.AuthAdminDisplayName = "Admin";
    request_.AuthPasswordFile = fixture_->root + "/password";
    // The fake counts authentication as configured only when the first line of auth.yaml is
    // exactly "valid"; a missing file reads as empty and so counts as unconfigured.
    deps_.auth_configured = [](const std::string& directory) {
      std::ifstream in(directory + "/auth.yaml");
      std::string text;
      std::getline(in, text);
      return text == "valid";
    };
    // Records the arguments setup passed and writes "valid" into auth.yaml, so a later
    // auth_configured check passes and a second RunSetup finds an existing configuration.
    deps_.run_auth = [this](const base::Context&, std::istream&, std::ostream&,
                            const config::Installation& installation, compose::Runner&,
                            const std::vector<std::string>& args) {
      auth_args_ = args;
      std::ofstream(installation.AuthenticationDirectory() + "/auth.yaml") << "valid\n";
      return 0;
    };
    deps_.publish_auth = [](const base::Context&, const config::Installation&) -> base::Status {
      return {};
    };
    deps_.generate_projections = [](const config::Installation&) -> base::Status { return {}; };
    // Logs "start --build" or "start" so tests can tell which start path setup chose; it returns
    // start_result_, which tests replace to make start fail.
    deps_.start = [this](const base::Context&, compose::Runner&, bool build,
                         const config::Installation&) -> base::Status {
      events_.push_back(build ? "start --build" : "start");
      return start_result_;
    };
    // Logs its call and returns report_, which SetUp makes a passing report with a single docker
    // check.
    deps_.doctor = [this](const base::Context&, compose::Runner&,
                          const config::Installation&) -> base::Result<doctor::Report> {
      events_.push_back("doctor");
      return report_;
    };
    report_.OK = true;
    report_.Checks = {{"docker", doctor::kPassed, "27"}};
  }

  // Answers host checks and Compose calls; everything else through answer_.
  compose::Outcome Answer(const Call& call) {
    // Host checks are matched on the whole joined argument list and answered before anything is
    // logged, so they never appear in events_; the architecture check sees arch_.
    const std::string joined = Joined(call.args);
    if (joined == "version --format {{.Server.Version}}") return Ok("27.1\n");
    if (joined == "compose version --short") return Ok("2.29\n");
    if (joined == "version --format {{.Server.Arch}}") return Ok(arch_);
    // Only the words from ComposeWords are logged. The first replies_ entry that Starts accepts
    // supplies the reply, so list order decides between overlapping entries; with no match the
    // call succeeds with empty output.
    const std::vector<std::string> words = ComposeWords(call.args);
    events_.push_back(Joined(words));
    for (const auto& [prefix, outcome] : replies_) {
      if (Starts(words, prefix)) return outcome;
    }
    return Ok("");
  }

  base::Result<Outcome> RunSetup() {
    // Each run gets a fresh FakeRunner and an empty out_, so output is checked one run at a time,
    // while events_ keeps growing across runs.
    FakeRunner runner([this](const Call& call) { return Answer(call); });
    std::istringstream in;
    out_.str("");
    return setup::Run(base::Context::Background(), &runner, in, out_, request_, deps_);
  }

  Deps deps_;
  std::string arch_ = "x86_64\n";
  std::vector<std::pair<std::vector<std::string>, compose::Outcome>> replies_;
  std::vector<std::string> events_;
  std::vector<std::string> auth_args_;
  base::Status start_result_;
  doctor::Report report_;
};

// Each case needs its own exact message, and the installation directory must still be missing
// after the failure.
TEST_F(SetupRunTest, HostCheckFailsBeforeAnyFileIsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s390x\n", "setup Docker architecture \"s390x\" is not supported"},
      {"  \n", "setup supported Docker architecture check failed"},
  };
  for (const auto& [arch, message] : cases) {
    arch_ = arch;
    auto result = RunSetup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), message);
    EXPECT_FALSE(Exists(directory_));
  }
  // "AArch64" gets past the architecture check, so this failure comes from the CRLF file under
  // deploy; the message names only the file's base name.
  arch_ = "AArch64";
  ASSERT_TRUE(InstallationFixture::WriteFile(project_ + "/deploy/x.yaml", "a: 1\r\n"));
  auto crlf = RunSetup();
  ASSERT_FALSE(crlf);
  EXPECT_EQ(crlf.error().Message(), "setup line-ending check: CRLF line endings found in x.yaml");
  EXPECT_FALSE(Exists(directory_));
}

TEST_F(SetupRunTest, ConfigureOnlyStopsAfterTheComposeCheck) {
  auto result = RunSetup();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->DescriptorPath, descriptor_);
  // Configure-only logs the Compose config check as its only Compose call; start and doctor never
  // run.
  EXPECT_EQ(events_, std::vector<std::string>{"config --quiet"});
  EXPECT_EQ(auth_args_, (std::vector<std::string>{"configure", "--mode", "local", "--public-url",
                                                  "https://korvane.example", "--admin-user",
                                                  "admin", "--admin-display-name", "Admin",
                                                  "--password-file", fixture_->root + "/password"}));
  EXPECT_NE(out_.str().find("Configuration is ready: " + descriptor_ + "\n"), std::string::npos);

  // A second run re-publishes the existing configuration without configuring again.
  auth_args_.clear();
  // auth_args_ stays empty because the first run's fake run_auth already wrote a valid auth.yaml.
  ASSERT_TRUE(RunSetup());
  EXPECT_TRUE(auth_args_.empty());
}

TEST_F(SetupRunTest, AnInvalidAuthenticationConfigurationIsNeverOverwritten) {
  // Ensure creates the installation files first, so a broken auth.yaml can be planted where
  // auth_configured reads it. Setup must then fail without calling run_auth and leave the file's
  // text as it was.
  ASSERT_TRUE(Ensure());
  ASSERT_TRUE(InstallationFixture::WriteFile(directory_ + "/auth/auth.yaml", "broken\n", 0600));
  auto result = RunSetup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "setup authentication configuration is invalid");
  EXPECT_TRUE(auth_args_.empty());
  std::ifstream in(directory_ + "/auth/auth.yaml");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "broken");
}

TEST(SetupAuthenticationArgs, ModesAndTheirRequiredOptions) {
  Request request;
  request.NonInteractive = true;
  request.AuthMode = "local";
  request.AuthPublicURL = "https://k.example";
  request.AuthAdminUser = "admin";
  request.AuthAdminDisplayName = "Admin";
  // Non-interactive local mode without a password file fails, and the message names all three
  // required options even though two of them are set.
  auto missing = AuthenticationConfigureArgs(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "non-interactive local authentication requires --auth-admin-user, "
            "--auth-admin-display-name, and --auth-password-file");

  Request interactive;
  // A default Request, which is interactive with no mode or URL, falls back to local mode and the
  // loopback URL on port 8080.
  auto defaults = AuthenticationConfigureArgs(interactive);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (std::vector<std::string>{"configure", "--mode", "local", "--public-url",
                                                 "http://127.0.0.1:8080"}));

  Request oidc;
  oidc.AuthMode = "oidc";
  oidc.AuthPublicURL = "https://k.example";
  oidc.AuthIssuer = "https://id.example";
  oidc.AuthClientID = "krv";
  oidc.AuthAuthentikBaseURL = "https://id.example";
  oidc.AuthUserGroup = "users";
  // OIDC without the admin group is rejected. Once the group is set the list has 15 words, with
  // "--admin-group" at index 13 and its value last.
  auto incomplete = AuthenticationConfigureArgs(oidc);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "OIDC authentication requires complete provider and group options");
  oidc.AuthAdminGroup = "admins";
  auto complete = AuthenticationConfigureArgs(oidc);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->size(), 15u);
  EXPECT_EQ((*complete)[13], "--admin-group");

  Request none;
  none.NonInteractive = true;
  // With no mode the mode error comes first; once the mode is set, the missing public URL is
  // reported instead.
  auto no_mode = AuthenticationConfigureArgs(none);
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error().Message(), "setup requires --auth-mode local or oidc");
  none.AuthMode = "oidc";
  EXPECT_EQ(AuthenticationConfigureArgs(none).error().Message(), "setup requires --auth-public-url");
}

TEST_F(SetupRunTest, DefaultSetupBuildsOnStartAndRunsNoFirstTimeSteps) {
  request_.ConfigureOnly = false;
  // A plain run starts with --build and then runs doctor, with no first-time steps; taking the
  // substring from "Korvane is ready" checks the end of the output exactly.
  auto result = RunSetup();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(events_, (std::vector<std::string>{"config --quiet", "start --build", "doctor"}));
  EXPECT_EQ(out_.str().substr(out_.str().find("Korvane is ready")),
            "Korvane is ready at http://127.0.0.1:8080\nInstallation descriptor: " + descriptor_ +
                "\nNext: krv status\n");
}

TEST_F(SetupRunTest, CompleteSetupRunsTheFirstTimeSequenceInOrder) {
  request_.ConfigureOnly = false;
  request_.Complete = true;
  // The secret files are written first because complete setup needs them. The single prefix reply
  // answers every operator-command exec with ready, which covers both workspace-pull and pi-test.
  WriteUsableSecrets();
  replies_ = {{{"exec", "-T", "core", "node", "dist/operator-command.js"}, Ok("{\"ready\":true}")}};
  auto result = RunSetup();
  ASSERT_TRUE(result) << result.error().Message();
  // Complete setup builds on its own, starts the catalog database, migrates under its profile,
  // starts without --build, pulls the workspace and tests the LLM credential, all before doctor.
  EXPECT_EQ(events_,
            (std::vector<std::string>{
                "config --quiet", "build", "up --detach catalog-db",
                "--profile catalog-maintenance run --rm catalog-migrate", "start",
                "exec -T core node dist/operator-command.js workspace-pull",
                "exec -T core node dist/operator-command.js pi-test", "doctor"}));
  EXPECT_NE(out_.str().find("Workspace repository pulled and activated; run 'krv workspace test' "
                            "after configuring each workspace database.\n"),
            std::string::npos);
  // No secret value reaches the output.
  EXPECT_EQ(out_.str().find("sk-live-42"), std::string::npos);
}

TEST_F(SetupRunTest, FailuresAfterStartKeepContainersAndSayHowToDiagnose) {
  request_.ConfigureOnly = false;
  request_.Complete = true;
  WriteUsableSecrets();
  const std::string hint = "; containers were left running for diagnosis: krv logs ";
  // Each case is one pi-test reply: ready false, empty output and a Docker exit of 3 all fail, and
  // each message ends with the hint naming core. The middle tuple field is not used.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"{\"ready\":false}", "", "setup LLM credential test: operator action pi-test reported failure" + hint + "core; then run krv status"},
      {"", "", "setup LLM credential test: operator action pi-test reported failure" + hint + "core; then run krv status"},
      {"exit", "", "setup LLM credential test: Docker exited with status 3" + hint + "core; then run krv status"},
  };
  for (const auto& [pi_reply, unused, message] : cases) {
    // The workspace pull succeeds, so only the pi-test step can fail.
    replies_ = {{{"exec", "-T", "core", "node", "dist/operator-command.js", "workspace-pull"},
                 Ok("{\"ready\":true}")},
                {{"exec", "-T", "core", "node", "dist/operator-command.js", "pi-test"},
                 pi_reply == "exit" ? Failed(3, "boom") : Ok(pi_reply)}};
    auto result = RunSetup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), message);
  }

  // A start failure that carries a HealthFailure payload gets the hint naming the unhealthy
  // service, qdrant, instead of core.
  request_.Complete = false;
  request_.InstallationID = "beta";
  start_result_ = base::Fail(base::Error::WithPayload(
      "service health timed out waiting for qdrant (last state: starting)",
      service::HealthFailure{"qdrant", "starting"}));
  auto health = RunSetup();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Message(),
            "setup service health timed out waiting for qdrant (last state: starting)" + hint +
                "qdrant; then run krv status");
  // A start failure without that payload gets only the "setup " prefix and no containers hint.
  start_result_ = base::Fail("image build failed: Docker exited with status 1");
  auto build = RunSetup();
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().Message(), "setup image build failed: Docker exited with status 1");
}

TEST_F(SetupRunTest, AFreshInstallationIsNotFailedForItsMissingWorkspace) {
  // The doctor report fails on workspace-registry and workflow. If the integrity action reports an
  // uninitialized state with 0 workspaces, setup still succeeds, prints the failing check and
  // suggests krv workspace pull.
  request_.ConfigureOnly = false;
  report_.OK = false;
  report_.Checks = {{"docker", doctor::kPassed, "27"},
                    {"workspace-registry", doctor::kFailed, "container-local workspace registry failed"},
                    {"workflow", doctor::kFailed, "container-local workflow doctor returned an invalid or failing report"},
                    {"pi", doctor::kPassed, "Pi doctor passed"}};
  const std::vector<std::string> integrity = {"exec", "-T", "core", "node",
                                              "dist/operator-command.js", "workspace-integrity"};
  // A well-formed digest: "sha256:" followed by 64 'a' characters.
  const std::string fingerprint = "sha256:" + std::string(64, 'a');
  replies_ = {{integrity, Ok("{\"ready\":true,\"state\":\"uninitialized\",\"workspaces\":0,"
                             "\"fingerprint\":\"" + fingerprint + "\"}")}};
  auto fresh = RunSetup();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(out_.str().find("workflow: failed - container-local workflow doctor returned an invalid "
                            "or failing report\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("krv workspace pull"), std::string::npos);
  EXPECT_NE(out_.str().find("Korvane is ready"), std::string::npos);

  // The same failing report with an active state and 1 workspace now fails setup with the core
  // hint.
  replies_ = {{integrity, Ok("{\"ready\":true,\"state\":\"active\",\"workspaces\":1,"
                             "\"fingerprint\":\"" + fingerprint + "\"}")}};
  auto active = RunSetup();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Message(),
            "setup doctor reported failed checks; containers were left running for diagnosis: krv "
            "logs core; then run krv status");
}

TEST(SetupFrontendURL, PortFromTheEnvironmentFileWhenValid) {
  auto fixture = InstallationFixture::Create();
  ASSERT_TRUE(fixture);
  // Port 9090 is used as given; 70000, a non-number and 0 each fall back to 8080.
  for (const auto& [port, url] : std::vector<std::pair<std::string, std::string>>{
           {"9090", "http://127.0.0.1:9090"},
           {"70000", "http://127.0.0.1:8080"},
           {"eighty", "http://127.0.0.1:8080"},
           {"0", "http://127.0.0.1:8080"}}) {
    (*fixture)->env["KORV_HTTP_PORT"] = port;
    ASSERT_TRUE((*fixture)->Write());
    auto installation = config::Load((*fixture)->descriptor_path);
    ASSERT_TRUE(installation) << installation.error().Message();
    EXPECT_EQ(FrontendURL(*installation), url) << port;
  }
}

// The deploy/<id> directory of the --installation path becomes InstallationID, and the directory
// above deploy becomes the project root. A conflicting --installation-id, a deeper path, or
// --complete together with --configure-only each exit 2 with a message and never reach the
// procedure, so seen keeps one entry.
TEST_F(SetupRunTest, CommandSettlesTheInstallationIDFromTheGlobalOption) {
  command::Host host;
  host.getcwd = [this]() -> base::Result<std::string> { return project_ + "/deploy"; };
  std::vector<Request> seen;
  const Procedure procedure = [&](const base::Context&, compose::Runner*, std::istream&,
                                  std::ostream&, Request request) -> base::Result<Outcome> {
    seen.push_back(request);
    return Outcome{};
  };
  auto run = [&](const std::string& flag, const std::vector<std::string>& args, std::string& err) {
    std::istringstream in;
    std::ostringstream out, errs;
    const int code = CommandWith(base::Context::Background(), flag, args,
                                 command::Streams{in, out, errs}, host, nullptr, procedure);
    err = errs.str();
    return code;
  };
  std::string err;
  EXPECT_EQ(run(project_ + "/deploy/a/korvane-installation.yaml", {}, err), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InstallationID, "a");
  EXPECT_EQ(seen[0].ProjectRoot, project_);
  EXPECT_EQ(run(project_ + "/deploy/a/korvane-installation.yaml", {"--installation-id", "b"}, err), 2);
  EXPECT_EQ(err, "krv: --installation and --installation-id must identify the same installation\n");
  EXPECT_EQ(run(project_ + "/deploy/a/sub/korvane-installation.yaml", {}, err), 2);
  EXPECT_EQ(err, "krv: --installation must be below this project's deploy/<installation-id> directory\n");
  EXPECT_EQ(run("", {"--complete", "--configure-only"}, err), 2);
  EXPECT_EQ(err, "krv: --complete and --configure-only cannot be combined\n");
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace krv::setup
