// End-to-end tests of the auth commands: the real krv binary against the
// project's fake docker, on fixture installations.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

// Written to the password file in SetUp and typed at the terminal prompts; one test checks that it
// never shows up in the terminal output.
const std::string kPassword = "correct horse battery staple";

class AuthE2ETest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture installation, a fake-docker environment rooted in it, and an
  // owner-only password file ending in a newline.
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    env_ = FakeDockerEnv(fixture_->root);
    password_file_ = fixture_->root + "/password";
    std::ofstream(password_file_) << kPassword << "\n";
    ::chmod(password_file_.c_str(), 0600);
  }

  // Server profile with the runtime projection owned by the core user.
  void EnableProjection() {
    // Enables the projection on the fixture before Write persists it.
    ASSERT_TRUE(fixture_->EnableRuntimeProjection());
    ASSERT_TRUE(fixture_->Write());
    ASSERT_EQ(::chmod(fixture_->runtime_dir.c_str(), 0700), 0);
    // chown to another user needs privilege, so this assertion fails when the tests run without
    // it.
    ASSERT_EQ(::chown(fixture_->runtime_dir.c_str(), 10001, 10001), 0);
  }

  // Changes env_, so only Krv calls made after this see the script.
  void Script(const json& rules) {
    std::ofstream(fixture_->root + "/script.json") << json{{"rules", rules}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = fixture_->root + "/script.json";
  }

  // Prepends the installation descriptor and runs in the fixture root with env_ as it stands.
  ProcessResult Krv(std::vector<std::string> args) {
    args.insert(args.begin(), {"--installation", fixture_->descriptor_path});
    return RunProcess(kKrv, args, env_, fixture_->root);
  }

  // Also serves as a precondition for later tests; a successful configure prints nothing on
  // stdout.
  void Configure() {
    ProcessResult r = Krv({"auth", "configure", "--mode", "local", "--public-url",
                           "https://korvane.example", "--admin-user", "admin", "--password-file",
                           password_file_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::map<std::string, std::string> env_;
  std::string password_file_;
};

TEST_F(AuthE2ETest, LocalUsersThroughTheBinary) {
  // The directory may be missing before configure; configure creates it.
  fs::remove_all(fixture_->auth_dir);
  Configure();
  ProcessResult add = Krv({"auth", "user", "add", "alice", "--role", "user", "--display-name",
                           "Alice A.", "--password-file", password_file_});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  ProcessResult list = Krv({"auth", "user", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  json users = json::parse(list.out)["users"];
  // The admin from configure plus the one added user; the list puts the admin first, so the added
  // user is at index 1.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["username"], "alice");
  EXPECT_EQ(users[1]["displayName"], "Alice A.");
  // The JSON listing must not expose password hashes.
  EXPECT_FALSE(users[1].contains("passwordHash"));

  ProcessResult status = Krv({"auth", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("Users: user=1 admin=1\n"), std::string::npos) << status.out;

  // With no terminal on stdin and no --password-file, the command is a usage error with exit code
  // 2.
  ProcessResult no_tty = Krv({"auth", "user", "add", "bob", "--role", "user"});
  EXPECT_EQ(no_tty.exit_code, 2);
  EXPECT_EQ(no_tty.err,
            "krv: --password-file is required when standard input is not an interactive terminal\n");
  // A second configure must not overwrite the first.
  ProcessResult again = Krv({"auth", "configure", "--mode", "local", "--public-url",
                             "https://korvane.example", "--password-file", password_file_});
  EXPECT_EQ(again.err, "krv: authentication is already configured; refusing to overwrite it\n");
  EXPECT_EQ(Krv({"auth"}).err, "krv: auth requires a subcommand\n");
  EXPECT_EQ(Krv({"auth", "nope"}).err, "krv: unknown auth subcommand\n");
  // Nothing of this asked docker for anything.
  EXPECT_FALSE(fs::exists(fixture_->root + "/docker.log"));
}

// Writers serialise on the registry lock: eight concurrent adds leave eight users.
TEST_F(AuthE2ETest, ConcurrentAddsAllLand) {
  Configure();
  std::vector<std::thread> threads;
  std::vector<int> codes(8, -1);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value and each thread writes only codes[i], so the threads share no written
    // slot.
    threads.emplace_back([&, i] {
      codes[i] = Krv({"auth", "user", "add", "user" + std::to_string(i), "--role", "user",
                      "--password-file", password_file_})
                     .exit_code;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int code : codes) EXPECT_EQ(code, 0);
  ProcessResult list = Krv({"auth", "user", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0);
  // Nine users: the configured admin plus the eight added ones.
  EXPECT_EQ(json::parse(list.out)["users"].size(), 9u);
}

TEST_F(AuthE2ETest, ProjectedChangesPublishTheProjection) {
  EnableProjection();
  Configure();
  ProcessResult status = Krv({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  json doc = json::parse(status.out);
  EXPECT_EQ(doc["state"], "ready");
  EXPECT_EQ(doc["equal"], true);
  // canonicalRevision is "sha256:" followed by the generation, so the generation doubles as the
  // digest and names its directory.
  const std::string first = doc["generation"];
  EXPECT_EQ(doc["canonicalRevision"], "sha256:" + first);
  EXPECT_TRUE(fs::exists(fixture_->runtime_dir + "/generations/" + first + "/users.yaml"));

  ASSERT_EQ(Krv({"auth", "user", "add", "bob", "--role", "user", "--password-file", password_file_})
                .exit_code,
            0);
  doc = json::parse(Krv({"auth", "status", "--json"}).out);
  // Each projected change publishes a new generation and keeps the projection equal.
  EXPECT_NE(doc["generation"], first);
  EXPECT_EQ(doc["equal"], true);

  // With the projection published, update --check-only passes its readiness check.
  EXPECT_EQ(Krv({"update", "--check-only"}).exit_code, 0);
  // A refusal inside the projected mutation has no message of its own.
  ProcessResult last = Krv({"auth", "user", "disable", "admin"});
  EXPECT_EQ(last.exit_code, 2);
  EXPECT_EQ(last.err, "krv: authentication configuration is unavailable or invalid\n");
  EXPECT_EQ(json::parse(Krv({"auth", "status", "--json"}).out)["equal"], true);

  // A canonical change made behind the projection's back makes it unequal:
  // start refuses until auth publish catches up.
  const std::string users = fixture_->auth_dir + "/users.yaml";
  // Appending a newline changes the file's bytes, and so its digest, without going through krv.
  std::ofstream(users, std::ios::app) << "\n";
  ProcessResult unequal = Krv({"auth", "status"});
  EXPECT_NE(unequal.out.find("Equal: false\n"), std::string::npos) << unequal.out;
  ProcessResult refused = Krv({"update", "--check-only"});
  // Exit code 1 here, unlike the 2 of the refused commands above.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "krv: runtime authentication projection is unavailable\n");
  EXPECT_EQ(Krv({"auth", "check"}).err, "krv: authentication command refused\n");
  // Publishing catches the projection up, after which status is equal and the check passes again.
  ProcessResult published = Krv({"auth", "publish"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_EQ(json::parse(Krv({"auth", "status", "--json"}).out)["equal"], true);
  EXPECT_EQ(Krv({"update", "--check-only"}).exit_code, 0);
}

TEST_F(AuthE2ETest, CheckRunsTheDiagnosticScript) {
  Configure();
  // A rule matching a compose run with these arguments: it writes a device prompt to stderr, a
  // failing check report to stdout, then exits 1.
  Script(json::array(
      {{{"compose", {"run", "--rm", "--no-deps", "--no-TTY", "--name"}},
        {"steps",
         {{{"stderr", "Open https://idp.example/device and enter code WXYZ-1234\n"}},
          {{"stdout",
            R"({"ready":false,"mode":"local","checks":[{"level":"error","code":"local_admin_missing","message":"no admin for sk-fixture-0123456789"}]})"}}}},
        {"exit", 1}}}));
  ProcessResult r = Krv({"auth", "check", "--interactive"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The report becomes "code: message" lines, with the token-shaped text replaced by [REDACTED];
  // stderr passes through unchanged, so the device prompt reaches the user.
  EXPECT_EQ(r.out, "authentication: failed\nlocal_admin_missing: no admin for [REDACTED]\n");
  EXPECT_EQ(r.err, "Open https://idp.example/device and enter code WXYZ-1234\n");
}

// Reads the terminal's output until it ends with want (or 30 s pass).
bool ReadUntil(int master, std::string& transcript, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Compares only the tail with want, so the earlier output stays in the transcript for later
  // checks.
  while (transcript.size() < want.size() ||
         transcript.compare(transcript.size() - want.size(), want.size(), want) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    // The 100 ms poll lets the deadline be checked regularly even when the child is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // The read fails once the child has closed the terminal; that counts as failure here, since
    // the prompt never came.
    if (n <= 0) return false;
    transcript.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// On a real terminal the prompts appear on it and the password is not echoed.
TEST_F(AuthE2ETest, TerminalPromptsHideThePassword) {
  // Built by hand because Krv runs the binary through RunProcess, whose stdin is not a terminal;
  // forkpty gives the child a controlling terminal instead.
  std::vector<std::string> args = {kKrv, "--installation", fixture_->descriptor_path, "auth",
                                   "configure", "--mode", "local", "--public-url",
                                   "https://korvane.example"};
  std::vector<std::string> env;
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  // argv and envp point into args and env, which must stay alive until execve. They are built
  // before the fork, so the child only calls execve and _exit.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(kKrv.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::string transcript;
  // A fatal assertion inside the lambda returns only from the lambda, not from the test, so later
  // answers still run.
  const auto answer = [&](const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(ReadUntil(master, transcript, prompt)) << transcript;
    ASSERT_EQ(::write(master, (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
  };
  // The answers must follow the order in which the binary prompts.
  answer("Initial administrator username: ", "root1");
  answer("Initial administrator display name (optional): ", "Root One");
  answer("Password: ", kPassword);
  answer("Confirm password: ", kPassword);
  // Read to the end: EIO once the child has closed the terminal.
  for (char buf[512];;) {
    pollfd p{master, POLLIN, 0};
    // Waits up to 30 s for more output before giving up on the child.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    transcript.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  // Reaps the child; its status is checked only after the terminal is closed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript;
  // Seeing the echoed username shows the transcript captures terminal echo, so the password's
  // absence means echo was off.
  EXPECT_NE(transcript.find("root1"), std::string::npos) << "the username is echoed";
  EXPECT_EQ(transcript.find(kPassword), std::string::npos) << transcript;
  ProcessResult list = Krv({"auth", "user", "list"});
  // The plain listing is tab-separated; the configured administrator is the only user.
  EXPECT_EQ(list.out, "root1\tRoot One\tenabled=true\troles=admin\n");
}

}  // namespace
}  // namespace krv::e2e
