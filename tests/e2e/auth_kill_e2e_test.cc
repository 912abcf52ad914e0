// The real krv killed at each durable step of an authentication change or of
// a storage request: the next command works, and nothing of the killed run
// (an empty document, a copy of the password hashes, a record sharing a link
// with a temporary) is left behind.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/testing/fixture.h"
#include "e2e/durable_steps.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

// The names in dir that begin with prefix.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload yields no entries when dir is missing or unreadable, so a directory a
  // killed run never created gives an empty list, not an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Runs krv against a fresh installation fixture with the fake docker environment; every command
// goes through Args, so it targets the fixture's descriptor.
class AuthKillE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    env_ = FakeDockerEnv(fixture_->root);
    password_file_ = fixture_->root + "/password";
    std::ofstream(password_file_) << "correct horse battery staple\n";
    ::chmod(password_file_.c_str(), 0600);
  }

  // The installation flag goes before the subcommand, e.g. {auth, status} becomes {--installation,
  // descriptor, auth, status}.
  std::vector<std::string> Args(std::vector<std::string> args) {
    args.insert(args.begin(), {"--installation", fixture_->descriptor_path});
    return args;
  }
  ProcessResult Krv(const std::vector<std::string>& args) {
    return RunProcess(kKrv, Args(args), env_, fixture_->root);
  }
  // Kills krv at its durable step kill_at; called with 0, the run only yields how many steps a
  // whole run takes, and the loops then kill at 1 through that count.
  StepRun Killed(const std::vector<std::string>& args, int kill_at) {
    return RunCountingSteps(kKrv, Args(args), env_, fixture_->root, "", StepOptions::KillAt(kill_at));
  }
  std::vector<std::string> ConfigureArgs() {
    return {"auth",         "configure", "--mode",          "local", "--public-url",
            "https://korvane.example",   "--admin-user",    "admin", "--password-file",
            password_file_};
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::map<std::string, std::string> env_;
  std::string password_file_;
};

// Killed anywhere, auth configure leaves either a configuration that loads
// or none at all: never an empty auth.yaml that refuses every later command.
TEST_F(AuthKillE2ETest, ConfigureKilledAtEachStepLeavesAWayForward) {
  // The counting run starts from the same empty state as every killed run below, so its count
  // matches theirs.
  fs::remove_all(fixture_->auth_dir);
  const int steps = Killed(ConfigureArgs(), 0).steps;
  ASSERT_GT(steps, 3);
  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    // Each kill starts with no auth directory, so what one iteration left cannot hide what the
    // next leaves.
    fs::remove_all(fixture_->auth_dir);
    StepRun killed = Killed(ConfigureArgs(), kill_at);
    ASSERT_TRUE(killed.killed);
    // A failing status means the killed run left nothing that loads, and a fresh configure must
    // then succeed; a passing one means a loadable configuration was left.
    if (Krv({"auth", "status"}).exit_code != 0) {
      ProcessResult again = Krv(ConfigureArgs());
      ASSERT_EQ(again.exit_code, 0) << again.err;
    }
    ProcessResult status = Krv({"auth", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(Krv({"auth", "user", "list"}).exit_code, 0);
    // Temporaries start with .krv-; once the next commands have run, none may remain.
    EXPECT_EQ(Leftovers(fixture_->auth_dir, ".krv-"), std::vector<std::string>{});
  }
}

// A user change killed anywhere leaves at most a temporary copy of the
// registry, which the next change removes.
TEST_F(AuthKillE2ETest, UserChangeKilledAtEachStepLeavesNoCopyOfTheHashes) {
  // Configured once: iterations are not reset, so each kill hits the registry as the previous
  // successful change left it.
  ASSERT_EQ(Krv(ConfigureArgs()).exit_code, 0);
  const std::vector<std::string> change = {"auth", "user", "logout-all", "admin", "--yes"};
  const int steps = Killed(change, 0).steps;
  ASSERT_GT(steps, 2);
  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    ASSERT_TRUE(Killed(change, kill_at).killed);
    // The same change run to completion must succeed, and the next line checks that no temporary
    // copy from the killed run is left.
    ProcessResult next = Krv(change);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(Leftovers(fixture_->auth_dir, ".krv-"), std::vector<std::string>{});
  }
}

// A change refused because of the canonical files leaves a ready
// projection ready: core keeps serving logins.
TEST_F(AuthKillE2ETest, RefusedProjectedChangeLeavesTheProjectionReady) {
  // Enabled and written before configure, so after it the CURRENT selector exists and reads ready.
  ASSERT_TRUE(fixture_->EnableRuntimeProjection());
  ASSERT_TRUE(fixture_->Write());
  ASSERT_EQ(::chmod(fixture_->runtime_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(fixture_->runtime_dir.c_str(), 10001, 10001), 0);
  ASSERT_EQ(Krv(ConfigureArgs()).exit_code, 0);
  const std::string selector_path = fixture_->runtime_dir + "/CURRENT";
  const std::string selector = ReadFile(selector_path);
  ASSERT_NE(selector.find("\"ready\""), std::string::npos);
  const std::string users = fixture_->auth_dir + "/users.yaml";
  const std::string lock = fixture_->auth_dir + "/.auth.lock";
  const std::string users_bytes = ReadFile(users);
  const std::vector<std::string> change = {"auth", "user", "logout-all", "admin", "--yes"};

  // A registry with no users replaces the real one; the change must be refused with exit 2 and the
  // one-line message, leaving the selector byte for byte as it was.
  std::ofstream(users, std::ios::trunc) << "version: 1\nusers: []\n";
  ProcessResult refused = Krv(change);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "krv: authentication configuration is unavailable or invalid\n");
  EXPECT_EQ(ReadFile(selector_path), selector);

  std::ofstream(users, std::ios::trunc) << users_bytes;
  ::unlink(lock.c_str());
  // The registry is back, and a FIFO now sits where the lock file goes; the change must again
  // refuse with exit 2 and leave the selector alone.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(Krv(change).exit_code, 2);
  EXPECT_EQ(ReadFile(selector_path), selector);
  // After both refusals status still reports the projection ready with equal true.
  ProcessResult status = Krv({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["state"], "ready");
  EXPECT_EQ(json::parse(status.out)["equal"], true);
}

// Runs the _auth-storage subcommand directly in a temporary directory removed after each test,
// with root_ as the store.
class StorageKillE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX; canonical resolves any link on the path, so the root sent in
    // requests contains none.
    char tmpl[] = "/tmp/krv-storage-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    root_ = scratch_ + "/store";
    env_ = {{"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override { fs::remove_all(scratch_); }

  std::string Request(json fields) {
    fields["version"] = 1;
    fields["root"] = root_;
    return fields.dump();
  }
  // On a nonzero exit the test is marked failed and an empty json is returned, so callers never
  // parse missing output.
  json Ok(json fields) {
    ProcessResult r = RunProcess(kKrv, {"_auth-storage"}, env_, scratch_, Request(std::move(fields)));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? json::parse(r.out) : json();
  }

  std::string scratch_, root_;
  std::map<std::string, std::string> env_;
};

// Where the file system cannot rename without replacing, a create killed
// anywhere never leaves the record and a temporary sharing two links: read,
// list and later changes keep working at once.
TEST_F(StorageKillE2ETest, CreateKilledAtEachStepWithoutRenameNoReplace) {
  const std::string record = std::string(64, 'd') + ".json";
  const std::string create = Request({{"operation", "create"}, {"directory", "sessions"},
                                      {"filename", record}, {"contentBase64", "c2Vzc2lvbg=="}});
  Ok({{"operation", "ensure-layout"}});
  // With kill_at 0 the run must complete and report created, so steps is the length of a whole
  // create; every run here passes the same second argument.
  StepRun counted = RunCountingSteps(kKrv, {"_auth-storage"}, env_, scratch_, create,
                                     StepOptions::KillAt(0, true));
  ASSERT_EQ(counted.result.exit_code, 0) << counted.result.err;
  ASSERT_EQ(json::parse(counted.result.out)["created"], true);
  for (int kill_at = 1; kill_at <= counted.steps; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    fs::remove_all(root_);
    Ok({{"operation", "ensure-layout"}});
    ASSERT_TRUE(RunCountingSteps(kKrv, {"_auth-storage"}, env_, scratch_, create,
                                 StepOptions::KillAt(kill_at, true))
                    .killed);
    // Listing and reading must agree: if read finds the record its content is exact and list shows
    // one entry, otherwise none.
    json listed = Ok({{"operation", "list"}, {"directory", "sessions"}});
    ASSERT_TRUE(listed.contains("entries"));
    json read = Ok({{"operation", "read"}, {"directory", "sessions"}, {"filename", record}});
    if (read.contains("found")) {
      EXPECT_EQ(read["contentBase64"], "c2Vzc2lvbg==");
    }
    EXPECT_EQ(listed["entries"].size(), read.contains("found") ? 1u : 0u);
    // A second create under another name must succeed after the kill and add one entry: 2 if the
    // first record survived, else 1, with no .krv- temporary left.
    Ok({{"operation", "create"}, {"directory", "sessions"}, {"filename", std::string(64, 'e') + ".json"},
        {"contentBase64", "b3RoZXI="}});
    EXPECT_EQ(Leftovers(root_ + "/sessions", ".krv-"), std::vector<std::string>{});
    EXPECT_EQ(Ok({{"operation", "list"}, {"directory", "sessions"}})["entries"].size(),
              read.contains("found") ? 2u : 1u);
  }
}

}  // namespace
}  // namespace krv::e2e
