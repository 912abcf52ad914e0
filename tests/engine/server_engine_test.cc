// The engine suite's setup and server maintenance: setup of a new
// installation, a user added through the runtime authentication projection
// that core reads, session migration and container removal, and the release
// checks that need a registry, against the real Docker Engine and Compose.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/engine.h"

namespace krv::engine {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

class ServerEngineTest : public EngineTest {};

// Every file below root with its size and modification time.
std::string Listing(const std::string& root) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out += entry.path().string() + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return out;
}

TEST_F(ServerEngineTest, NonInteractiveSetupStartsTheInstallation) {
  inst_ = EngineInstallation::ForSetup("alpha");
  ASSERT_EQ(inst_->error, "");
  const std::string project = inst_->fixture->project;
  const std::string secrets = project + "/deploy/alpha/secrets";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(secrets, 0700));
  ::chmod((project + "/deploy/alpha").c_str(), 0700);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"korvane.secrets", "DEEPSEEK_API_KEY=sk-engine-secret-4711\n"},
           {"pi-auth.json", "{\"deepseek\":{\"key\":\"pi-engine-secret-12\"}}\n"},
           {"workspace-git-credentials", "https://u:git-engine-secret-3@git.example.com\n"},
           {"workspace-git-ca.pem", "CA\n"}}) {
    ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "/" + name, text, 0600));
  }
  const std::string password = inst_->fixture->root + "/password";
  ASSERT_TRUE(InstallationFixture::WriteFile(password, "a long enough setup password 77\n", 0600));
  std::map<std::string, std::string> env = inst_->env;
  env["KRV_SETUP_WORKSPACE_REMOTE"] = "https://git.example.com/ws.git";
  env["KRV_SETUP_WORKSPACE_BRANCH"] = "main";
  env["KRV_SETUP_WORKSPACE_ACCESS"] = "https";
  env["KRV_SETUP_SECRETS_FILE"] = secrets + "/korvane.secrets";
  env["KRV_SETUP_PI_AUTH_FILE"] = secrets + "/pi-auth.json";
  env["KRV_SETUP_GIT_CREDENTIALS_FILE"] = secrets + "/workspace-git-credentials";
  env["KRV_SETUP_GIT_CA_FILE"] = secrets + "/workspace-git-ca.pem";

  ProcessResult setup = e2e::RunProcess(
      e2e::kKrv,
      {"setup", "--non-interactive", "--installation-id", "alpha", "--auth-mode", "local",
       "--auth-public-url", "https://korvane.example", "--auth-admin-user", "admin",
       "--auth-admin-display-name", "Admin", "--auth-password-file", password},
      env, project);
  ASSERT_EQ(inst_->Adopt(), "");  // takes the Compose project down at the end, whatever happened
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find("Korvane is ready at http://127.0.0.1:8080\nInstallation descriptor: " +
                           inst_->fixture->descriptor_path + "\nNext: krv status\n"),
            std::string::npos)
      << setup.out;
  for (const char* secret : {"sk-engine-secret-4711", "pi-engine-secret-12", "git-engine-secret-3"}) {
    EXPECT_EQ(setup.out.find(secret), std::string::npos);
    EXPECT_EQ(setup.err.find(secret), std::string::npos);
  }
  EXPECT_TRUE(AllHealthy(*inst_));

  Start();
  ProcessResult status = inst_->Krv({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"Service\":\"core\""), std::string::npos) << status.out;
}

// core reads users from the runtime projection: after "auth user add" on a
// running server installation, the projection that core has mounted selects a
// new generation holding the user, and core keeps running.
TEST_F(ServerEngineTest, UserAddedOnARunningServerReachesCoreThroughTheProjection) {
  Make({.profile = "server"});
  Start();
  auto selector = [&] {
    ProcessResult current = inst_->Exec("core", "cat /run/korvane-auth/CURRENT");
    EXPECT_EQ(current.exit_code, 0) << current.err;
    return json::parse(current.out, nullptr, false);
  };
  const json before = selector();
  ASSERT_EQ(before.value("state", ""), "ready") << before.dump();

  const std::string password = inst_->fixture->root + "/alice-password";
  ASSERT_TRUE(InstallationFixture::WriteFile(password, "alice has a long password 2024\n", 0600));
  ProcessResult added = inst_->Krv(
      {"auth", "user", "add", "alice", "--role", "user", "--display-name", "Alice", "--password-file", password});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;

  const json after = selector();
  ASSERT_EQ(after.value("state", ""), "ready") << after.dump();
  const std::string generation = after.value("generation", "");
  EXPECT_NE(generation, before.value("generation", ""));
  ProcessResult users =
      inst_->Exec("core", "cat /run/korvane-auth/generations/" + generation + "/users.yaml");
  ASSERT_EQ(users.exit_code, 0) << users.err;
  EXPECT_NE(users.out.find("alice"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find("admin"), std::string::npos) << users.out;
  EXPECT_TRUE(AllHealthy(*inst_));
}

// Session migration and container removal on a stopped server installation:
// both are refused while the services run; the migrator runs in core's image;
// removal deletes exactly the listed containers and the next start makes them
// again.
TEST_F(ServerEngineTest, SessionsMigrateAndRemoveOnAStoppedServer) {
  Make({.profile = "server"});
  Start();
  ProcessResult running = inst_->Krv({"sessions", "migrate", "--yes"});
  EXPECT_EQ(running.exit_code, 2);
  EXPECT_NE(running.err.find("is not stopped"), std::string::npos) << running.err;

  ASSERT_EQ(inst_->Krv({"stop"}).exit_code, 0);
  ProcessResult migrated = inst_->Krv({"sessions", "migrate", "--yes"});
  ASSERT_EQ(migrated.exit_code, 0) << migrated.out << migrated.err;
  EXPECT_EQ(migrated.out, "{\"applied\":[\"0001-sessions\"],\"drifted\":[],\"pending\":[]}\n");

  ProcessResult listing = inst_->Krv({"remove"});
  EXPECT_EQ(listing.exit_code, 2) << listing.err;
  ASSERT_EQ(listing.out.rfind("Removal targets for installation project " + inst_->project_name + ":\n", 0),
            0u)
      << listing.out;
  std::vector<std::string> ids;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" id=");
    if (at != std::string::npos) ids.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
  }
  ASSERT_EQ(ids.size(), 2u) << listing.out;
  std::string hint = "krv: inspect the exact targets above, then re-run with remove --yes";
  for (const std::string& id : ids) hint += " " + id;
  EXPECT_EQ(listing.err, hint + "\n");

  ProcessResult removed = inst_->Krv({"remove", "--yes", ids[1], ids[0]});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("Removed 2 stopped app containers; verified "), std::string::npos)
      << removed.out;
  auto statuses = Statuses(*inst_);
  EXPECT_EQ(statuses.count("core") + statuses.count("frontend"), 0u);
  EXPECT_EQ(Docker({"volume", "inspect", inst_->VolumeName("sessions")}).exit_code, 0)
      << "volumes are kept";
  Start();
  EXPECT_TRUE(AllHealthy(*inst_));
}

// The release check of pinned images asks a registry ("manifest inspect");
// none is reachable here: every image check fails with its remedy, the host
// checks still pass, and neither preflight nor plan writes anything.
TEST_F(ServerEngineTest, ImageChecksFailClearlyWithoutARegistryAndChangeNothing) {
  Make();
  const std::string root = inst_->fixture->root;
  const std::string release = root + "/release/release.json";
  ASSERT_TRUE(InstallationFixture::WriteFile(root + "/release/compose.yaml", "services: {}\n"));
  ProcessResult sum = e2e::RunProcess("/usr/bin/sha256sum", {root + "/release/compose.yaml"},
                                      BaseEnvironment(root), "/");
  json m = json::parse(R"({"schema_version":1,"version":"2.0.0","validator_protocol":1,)"
                       R"("requirements":{"cpus":2,"memory_bytes":4294967296,"disk_bytes":10737418240},)"
                       R"("components":["pi","catalog-migrations","workspace-maintenance"],)"
                       R"("compose":["compose.yaml"]})");
  m["revision"] = std::string(40, 'c');
  m["files"]["compose.yaml"] = sum.out.substr(0, 64);
  for (const char* c : {"core", "frontend", "catalog", "qdrant", "embedding"}) {
    for (const char* arch : {"amd64", "arm64"}) {
      m["images"][c][std::string("linux/") + arch] =
          std::string("docker.io/korvane/") + c + "@sha256:" + std::string(64, 'e');
    }
  }
  ASSERT_TRUE(InstallationFixture::WriteFile(release, m.dump()));
  ASSERT_EQ(::chmod(inst_->fixture->project.c_str(), 0700), 0);
  const std::string workspaces = root + "/workspaces";
  ASSERT_TRUE(InstallationFixture::MakeDirectories(workspaces, 0700));
  const std::string before = Listing(root);

  ProcessResult preflight = inst_->Krv({"installation", "preflight", "--directory",
                                        inst_->fixture->project, "--release", release, "--json"});
  EXPECT_EQ(preflight.exit_code, 1) << preflight.err;
  json report = json::parse(preflight.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << preflight.out << preflight.err;
  std::map<std::string, json> checks;
  for (const json& check : report["checks"]) checks[check["id"]] = check;
  for (const char* id : {"image-core", "image-frontend", "image-catalog", "image-qdrant", "image-embedding"}) {
    ASSERT_TRUE(checks.count(id)) << id << ": " << preflight.out;
    EXPECT_EQ(checks[id].value("outcome", ""), "error") << checks[id].dump();
    EXPECT_NE(checks[id].dump().find("publicly readable"), std::string::npos) << checks[id].dump();
  }
  for (const char* id : {"docker-daemon", "docker-compose"}) {
    ASSERT_TRUE(checks.count(id)) << id << ": " << preflight.out;
    EXPECT_EQ(checks[id].value("outcome", ""), "passed") << checks[id].dump();
  }

  ProcessResult planned = inst_->Krv({"installation", "plan", "--workspaces", workspaces, "--release",
                                      release, "--output", root + "/plan.json", "--json"});
  EXPECT_EQ(planned.exit_code, 1) << planned.out << planned.err;
  EXPECT_FALSE(fs::exists(root + "/plan.json"));
  EXPECT_FALSE(fs::exists(root + "/plan.json.key"));
  EXPECT_EQ(Listing(root), before);
}

}  // namespace
}  // namespace krv::engine
