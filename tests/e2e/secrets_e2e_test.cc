// End-to-end tests of how the declared secret files and the environment file
// are read, and of the redaction built from them: the real krv against the
// fake docker.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/testing/fixture.h"
#include "dotenv/test_support.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;


class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    scratch_ = fixture_->root;
    env_ = FakeDockerEnv(scratch_);
  }

  // Declares one more secret file with this content.
  void DeclareSecret(const std::string& content) {
    const std::string path = fixture_->root + "/extra-secret";
    fixture_->env["EXTRA_TOKEN_FILE"] = path;
    ASSERT_TRUE(fixture_->Write());
    ASSERT_TRUE(InstallationFixture::WriteFile(path, content, 0600));
  }

  // `krv logs` with the child printing text.
  ProcessResult LogsPrinting(const std::string& text) {
    std::ofstream(scratch_ + "/script.json")
        << json{{"rules", {{{"compose", {"logs"}}, {"steps", {{{"stdout", text}}}}}}}}.dump();
    env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
    return RunProcess(kKrv, {"logs"}, env_, fixture_->project);
  }

  bool DockerWasCalled() const { return fs::exists(scratch_ + "/docker.log"); }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string scratch_;
  std::map<std::string, std::string> env_;
};

// Files Compose accepts are accepted: a byte-order mark, keys with non-ASCII
// letters, and a "$" naming a variable set nowhere. Both readings of such a
// value are redacted.
TEST_F(SecretsTest, ComposeStyleFilesAreReadAndBothReadingsRedacted) {
  DeclareSecret("\xEF\xBB\xBF" "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91-T\xC3\x9CK\xC3\x96RF\xC3\x9AR\xC3\x93G\xC3\x89P=S3cretPrefix$word9\n");
  std::ifstream in(fixture_->env_file, std::ios::binary);
  std::ostringstream env_text;
  env_text << in.rdbuf();
  ASSERT_TRUE(InstallationFixture::WriteFile(
      fixture_->env_file, "\xEF\xBB\xBF" + env_text.str() + "\xC3\x89LET=$NOWHERE\n", 0600));

  ProcessResult r = LogsPrinting("as written S3cretPrefix$word9, as read S3cretPrefix.\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "as written [REDACTED], as read [REDACTED].\n");
}

// 654 bytes whose values double line by line: a clean refusal before any
// command runs, not exhausted memory.
TEST_F(SecretsTest, DoublingInterpolationIsRefusedAtOnce) {
  DeclareSecret(dotenv::testing::DoublingFile(40));
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = LogsPrinting("never\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "krv: declared secret file could not be read\n");
  EXPECT_FALSE(DockerWasCalled());
}

// Secrets that are pieces of the marker never match the markers redaction
// inserted itself.
TEST_F(SecretsTest, MarkerPiecesAsSecretsStayBounded) {
  json pieces = json::array();
  const std::string marker = "[REDACTED]";
  for (std::size_t length = 1; length <= 2; ++length) {
    for (std::size_t i = 0; i + length <= marker.size(); ++i) pieces.push_back(marker.substr(i, length));
  }
  DeclareSecret(pieces.dump() + "\n");
  ProcessResult r = LogsPrinting("password=x\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "password=[REDACTED]\n");
}

// A Git credentials file of URL lines: each line's password and
// "user:password" are redacted, as written and percent-decoded, and reach no
// output and no docker argument.
TEST_F(SecretsTest, GitCredentialPasswordsAreRedacted) {
  ASSERT_TRUE(fixture_->EnableGitTransport("https"));
  ASSERT_TRUE(fixture_->Write());
  ASSERT_TRUE(InstallationFixture::WriteFile(
      fixture_->root + "/git/credentials",
      "https://deploy:Pa%24%24w0rd-Git-7@git.example.com\nhttps://bot:tok-8f3a9c@mirror.example.com/team\n", 0600));
  ProcessResult r = LogsPrinting(
      "clone as deploy:Pa%24%24w0rd-Git-7 with Pa$$w0rd-Git-7, then deploy:Pa$$w0rd-Git-7; mirror token tok-8f3a9c\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "clone as [REDACTED] with [REDACTED], then [REDACTED]; mirror token [REDACTED]\n");
  for (const char* secret : {"Pa%24%24w0rd", "Pa$$w0rd", "w0rd-Git", "tok-8f3a9c"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ReadFile(scratch_ + "/docker.log").find(secret), std::string::npos) << secret;
  }
}

// Output cut at the 4 MiB capture limit in the middle of a secret: no part
// of the secret is printed.
TEST_F(SecretsTest, SecretCutByTheCaptureLimitIsNotPrintedInPart) {
  const std::string secret = "Zq9-cut-secret-value-4471";
  DeclareSecret(secret + "\n");
  for (std::size_t inside : {std::size_t{1}, std::size_t{7}, secret.size() - 1}) {
    SCOPED_TRACE(inside);
    const std::string text = std::string(4 * 1024 * 1024 - inside, '.') + secret + "\n";
    ProcessResult r = LogsPrinting(text);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_GT(r.out.size(), 4u * 1024 * 1024 - 64);
    EXPECT_EQ(r.out.find_first_not_of('.'), std::string::npos) << r.out.substr(r.out.size() - 40);
    EXPECT_EQ(r.err.find("Zq9"), std::string::npos) << r.err;
  }
}

// Core dumps are off from the start: the limit is 0 even when the caller's
// is unlimited, and SIGQUIT while secrets are in memory writes no core file.
// (That krv is not dumpable either is shown by base's CoreDumps test: no
// process of the same user can observe it here.)
TEST_F(SecretsTest, NoCoreDumpWithSecretsInMemory) {
  DeclareSecret("core-dump-secret-5521\n");
  std::ofstream(scratch_ + "/script.json")
      << json{{"rules", {{{"compose", {"logs"}}, {"steps", {{{"record_pid", "docker.pid"}}, {{"touch", "started"}}, {{"sleep", 30}}}}}}}}
             .dump();
  env_["FAKE_DOCKER_SCRIPT"] = scratch_ + "/script.json";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    unlimited.rlim_cur = before.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);
  }
  RunningProcess krv = StartProcess(kKrv, {"logs"}, env_, fixture_->project);
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
  for (int i = 0; i < 500 && !fs::exists(scratch_ + "/started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(scratch_ + "/started"));
  const std::string limits = ReadFile("/proc/" + std::to_string(krv.pid) + "/limits");
  const std::size_t row = limits.find("Max core file size");
  ASSERT_NE(row, std::string::npos) << limits;
  std::istringstream fields(limits.substr(row + 18, limits.find('\n', row) - row - 18));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << limits;
  ::kill(krv.pid, SIGQUIT);
  ProcessResult r = WaitProcess(krv);
  EXPECT_EQ(r.exit_code, 128 + SIGQUIT);
  const std::string child = ReadFile(scratch_ + "/docker.pid");
  if (!child.empty()) ::kill(static_cast<pid_t>(std::stol(child)), SIGKILL);
  for (const auto& entry : fs::directory_iterator(fixture_->project)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
  }
}

}  // namespace
}  // namespace krv::e2e
