// End-to-end tests of installation preflight and installation plan: the real
// krv against the fake docker, which krv starts with a reduced environment
// (the fake finds its script through DOCKER_CONFIG).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using Json = nlohmann::json;

// Digest shared by every image reference in the release manifest and by the fake's manifest
// inspect reply, so each image check finds the digest it expects.
const std::string kDigest(64, 'e');

// The kernel's machine name from uname, such as "x86_64"; the fake docker reports it as the daemon
// Architecture, so the docker-architecture check compares the host with itself.
std::string MachineArch() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

// Platform name for the "linux/<arch>" image keys and the inspect reply: x86_64 gives amd64,
// aarch64 gives arm64, and any other machine name passes through unchanged.
std::string BuildArch() {
  const std::string machine = MachineArch();
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

class PreflightE2eTest : public ::testing::Test {
 protected:
  // Builds a fresh installation, a fake-docker.env that points the fake at its script, at a log in
  // the fixture root and at the root as state, and a release manifest whose requirements the
  // scripted host exceeds.
  void SetUp() override {
    auto fixture = InstallationFixture::Create();
    ASSERT_TRUE(fixture) << fixture.error().Message();
    f_ = std::move(*fixture);
    ASSERT_EQ(::chmod(f_->project.c_str(), 0700), 0);
    docker_config_ = f_->root + "/docker-config";
    ASSERT_TRUE(InstallationFixture::WriteFile(
        docker_config_ + "/fake-docker.env",
        "FAKE_DOCKER_SCRIPT=" + docker_config_ + "/script.json\nFAKE_DOCKER_LOG=" + f_->root +
            "/docker.log\nFAKE_DOCKER_STATE=" + f_->root + "\n"));
    release_ = f_->root + "/release/release.json";
    ASSERT_TRUE(InstallationFixture::WriteFile(f_->root + "/release/compose.yaml", "services: {}\n"));
    // Requirements are 2 CPUs, 4 GiB of memory and 10 GiB of disk; the scripted info reports 8
    // CPUs and 16 GiB, so docker-resources passes.
    Json m = Json::parse(R"({"schema_version":1,"version":"2.0.0","revision":")" + std::string(40, 'c') +
                         R"(","validator_protocol":1,"requirements":{"cpus":2,"memory_bytes":4294967296,"disk_bytes":10737418240},)"
                         R"("components":["pi","catalog-migrations","workspace-maintenance"],)"
                         R"("compose":["compose.yaml"]})");
    // Records the SHA-256 of compose.yaml; rewriting that file afterwards turns the
    // release-manifest check into an error.
    m["files"]["compose.yaml"] = Sha256("services: {}\n");
    // Only the build architecture gets a reference, matching the platform named in the fake's
    // inspect reply; each component becomes an image-<name> check.
    for (const char* c : {"core", "frontend", "catalog", "qdrant", "embedding"}) {
      m["images"][c]["linux/" + BuildArch()] = std::string("docker.io/korvane/") + c + "@sha256:" + kDigest;
    }
    ASSERT_TRUE(InstallationFixture::WriteFile(release_, m.dump()));
    WriteScript("v2.24.0");
  }

  // Hashes text by feeding it to sha256sum on standard input; the output begins with the 64 hex
  // digits, which substr keeps.
  static std::string Sha256(const std::string& text) {
    ProcessResult r = RunProcess("/usr/bin/sha256sum", {}, {{"PATH", "/usr/bin:/bin"}}, "/", text);
    return r.out.substr(0, 64);
  }

  // Rules answer docker calls by exact argv or by argv prefix; info first dumps the environment it
  // received into docker-env.txt, and any other call falls to the default, which prints
  // "unexpected call" and exits 125.
  void WriteScript(const std::string& compose_version) {
    Json info = {{"OSType", "linux"}, {"Architecture", MachineArch()}, {"NCPU", 8},
                 {"MemTotal", 17179869184ULL}};
    Json inspect = {{"Descriptor", {{"digest", "sha256:" + kDigest},
                                    {"platform", {{"os", "linux"}, {"architecture", BuildArch()}}}}}};
    Json script = {
        {"rules",
         {{{"argv", {"info", "--format", "{{json .}}"}},
           {"steps", {{{"dump_env", "docker-env.txt"}}, {{"stdout", info.dump()}}}}},
          {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", compose_version + "\n"}}}}},
          {{"prefix", {"manifest", "inspect", "--verbose"}}, {"steps", {{{"stdout", inspect.dump()}}}}}}},
        {"default", {{"steps", {{{"stderr", "unexpected call"}}}}, {"exit", 125}}}};
    ::unlink((docker_config_ + "/script.json").c_str());
    ASSERT_TRUE(InstallationFixture::WriteFile(docker_config_ + "/script.json", script.dump()));
  }

  // Runs krv with the fake first on PATH and the fixture root as working directory, plus an API
  // key and the installation path, which the healthy test checks never reach docker.
  ProcessResult Krv(const std::vector<std::string>& args) {
    const std::map<std::string, std::string> env = {
        {"PATH", kFakeDockerDir + ":/usr/bin:/bin"}, {"HOME", f_->root},
        {"DOCKER_CONFIG", docker_config_},           {"OPENAI_API_KEY", "sk-should-not-reach-docker"},
        {"KORVANE_INSTALLATION", f_->descriptor_path}};
    return RunProcess(kKrv, args, env, f_->root);
  }

  // Each line of docker.log is a JSON object; returns the argv of every call in log order, or
  // nothing when no log was written.
  std::vector<Json> DockerCalls() {
    std::vector<Json> calls;
    std::istringstream log(ReadFile(f_->root + "/docker.log"));
    for (std::string line; std::getline(log, line);) calls.push_back(Json::parse(line)["argv"]);
    return calls;
  }

  // Outcome of the first check with that id, or "<absent>" so a missing check fails with a
  // readable value.
  static std::string Outcome(const Json& report, const std::string& id) {
    for (const Json& c : report["checks"]) {
      if (c["id"] == id) return c["outcome"];
    }
    return "<absent>";
  }

  std::unique_ptr<InstallationFixture> f_;
  std::string docker_config_;
  std::string release_;
};

TEST_F(PreflightE2eTest, HealthyHostPassesWithOnlyTheDockerEnvironment) {
  ProcessResult r = Krv({"installation", "preflight", "--directory", f_->project, "--release", release_, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  for (const char* id : {"host-platform", "docker-daemon", "docker-architecture", "docker-resources",
                         "installation-disk", "docker-compose", "image-core", "image-frontend",
                         "image-catalog", "image-qdrant", "image-embedding"}) {
    EXPECT_EQ(Outcome(report, id), "passed") << id;
  }
  EXPECT_EQ(report["checks"].back()["id"], "prepared-inputs");
  // Seven calls: one info, one compose version and one manifest inspect for each of the five
  // images.
  EXPECT_EQ(DockerCalls().size(), 7u);

  // docker-env.txt holds what krv passed to docker: DOCKER_CONFIG and PATH must be there, while
  // the API key and KORVANE_INSTALLATION must not.
  const std::string env = ReadFile(f_->root + "/docker-env.txt");
  EXPECT_NE(env.find("DOCKER_CONFIG=" + docker_config_ + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("sk-should-not-reach-docker"), std::string::npos) << env;
  EXPECT_EQ(env.find("KORVANE_INSTALLATION"), std::string::npos) << env;
}

TEST_F(PreflightE2eTest, ReportsFailuresInTextAndExitsOne) {
  // v2.23.9 is just below v2.24, so docker-compose fails while the daemon check still passes;
  // without --json the report is text lines of outcome, [id], scope and message.
  WriteScript("v2.23.9");
  ProcessResult r = Krv({"installation", "preflight", "--directory", f_->project});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("error [docker-compose] host: Install Docker Compose v2.24 or newer.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("passed [docker-daemon] host: "), std::string::npos);

  // A packaged file changed after publication.
  ASSERT_TRUE(InstallationFixture::WriteFile(f_->root + "/release/compose.yaml", "services: {x: {}}\n"));
  WriteScript("2.24.0");
  r = Krv({"installation", "preflight", "--directory", f_->project, "--release", release_, "--json"});
  EXPECT_EQ(r.exit_code, 1);
  // The hash recorded in the manifest no longer matches the rewritten compose.yaml.
  EXPECT_EQ(Outcome(Json::parse(r.out), "release-manifest"), "error");
}

// Each invocation here is rejected before any host check: the report holds only a usage check, the
// exit code is 2, and no docker.log appears because docker is never called.
TEST_F(PreflightE2eTest, UsageErrorsAreReportsWithExitTwo) {
  ProcessResult r = Krv({"installation", "preflight", "--directory", f_->project, "--workspaces",
                         f_->root, "--json"});
  EXPECT_EQ(r.exit_code, 2);
  Json report = Json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["checks"].size(), 1u);
  EXPECT_EQ(report["checks"][0]["id"], "usage");
  r = Krv({"installation", "plan", "--workspaces", f_->root, "--release", release_});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out.rfind("error [usage] CLI: ", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(f_->root + "/docker.log"));
}

// The plan output lies under the workspaces directory, so plan refuses it: exit 1, neither the
// plan nor its .key file is written, and docker is never called.
TEST_F(PreflightE2eTest, PlanInsideTheWorkspacesWritesNothing) {
  const std::string ws = f_->root + "/workspaces";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(ws, 0700));
  ProcessResult r = Krv({"--installation", f_->descriptor_path, "installation", "plan", "--workspaces",
                         ws, "--release", release_, "--output", ws + "/plan.json", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  Json report = Json::parse(r.out);
  EXPECT_EQ(Outcome(report, "plan-in-workspace"), "error");
  // Without the document validation linked in, the documents never count as valid.
  EXPECT_EQ(Outcome(report, "application-documents"), "error");
  EXPECT_FALSE(fs::exists(ws + "/plan.json"));
  EXPECT_FALSE(fs::exists(ws + "/plan.json.key"));
  EXPECT_FALSE(fs::exists(f_->root + "/docker.log"));
}

}  // namespace
}  // namespace krv::e2e
