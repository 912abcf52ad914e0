// The Git SSH check against an OpenSSH server the test starts on loopback,
// with its own host key, configuration and authorized key, and a forced
// command that answers with a canned reference advertisement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "netcheck/git_internal.h"
#include "netcheck/netcheck.h"
#include "netcheck/testing/https_server.h"
#include "safeio/test_support.h"

namespace krv::netcheck {
namespace {

using safeio::testing::ReadFile;
using safeio::testing::WriteFile;
using Clock = std::chrono::steady_clock;

const std::string kSha(40, 'e');

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::uint16_t FreePort(int* keep_fd = nullptr) {
  int port = 0;
  const int fd = testing::ListenOnLoopback(&port);
  if (keep_fd != nullptr) {
    *keep_fd = fd;
  } else {
    ::close(fd);
  }
  return static_cast<std::uint16_t>(port);
}

bool Accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One sshd for the whole suite, and the client files of a check.
class GitSSH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new safeio::testing::TempDir();
    const std::string d = dir_->path();
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key"), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_host_key"), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ecdsa -N '' -f " + d + "/ecdsa_host_key"), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/client_key"), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/stranger_key"), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N 'a passphrase' -f " + d + "/protected_key"), 0);
    ASSERT_EQ(Shell("cat " + d + "/client_key.pub " + d + "/protected_key.pub > " + d +
                    "/authorized_keys"),
              0);
    WriteFile(d + "/advertisement",
              "00a1" + kSha + " HEAD" + std::string(1, '\0') +
                  "multi_ack side-band-64k symref=HEAD:refs/heads/main\n003f" + kSha +
                  " refs/heads/main\n0044" + kSha + " refs/heads/release/2.0\n0000");
    WriteFile(d + "/serve.sh",
              "#!/bin/sh\nprintf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> " + d +
                  "/commands.log\ncat " + d + "/advertisement\n",
              0755);
    port_ = FreePort();
    WriteFile(d + "/sshd_config", "Port " + std::to_string(port_) +
                                      "\nListenAddress 127.0.0.1\nHostKey " + d +
                                      "/host_key\nHostKey " + d +
                                      "/ecdsa_host_key\nPidFile none\nAuthorizedKeysFile " + d +
                                      "/authorized_keys\nPasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                      "PermitRootLogin prohibit-password\nForceCommand " +
                                      d +
                                      "/serve.sh\nLogLevel ERROR\n"
                                      // Keeps the login shell from reading start-up files.
                                      "SetEnv SHLVL=1\n");
    // The privilege separation directory sshd insists on.
    ::mkdir("/run/sshd", 0755);
    sshd_ = ::fork();
    if (sshd_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(),
              nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !Accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Accepts(port_)) << "sshd did not start";
    user_ = ::getpwuid(::geteuid())->pw_name;
  }

  static void TearDownTestSuite() {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    delete dir_;
  }

  void SetUp() override {
    const std::string d = dir_->path();
    // Private copies of the client key and the known hosts entry.
    WriteFile(client_ / "key", ReadFile(d + "/client_key"));
    WriteFile(client_ / "known_hosts", "# the Git host\n[127.0.0.1]:" + std::to_string(port_) +
                                           " " + ReadFile(d + "/host_key.pub"));
    env_[std::string(kGitSSHKeyFileKey)] = client_ / "key";
    env_[std::string(kGitKnownHostsFileKey)] = client_ / "known_hosts";
    ::unlink((d + "/commands.log").c_str());
  }

  static std::string Url(const std::string& path = "/srv/git/repo.git") {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + path;
  }
  static std::string Commands() { return ReadFile(dir_->path() + "/commands.log"); }
  static std::string HostFile(const std::string& name) { return dir_->path() + "/" + name; }

  static safeio::testing::TempDir* dir_;
  static pid_t sshd_;
  static std::uint16_t port_;
  static std::string user_;
  safeio::testing::TempDir client_;
  EnvironmentValues env_;
};

safeio::testing::TempDir* GitSSH::dir_ = nullptr;
pid_t GitSSH::sshd_ = -1;
std::uint16_t GitSSH::port_ = 0;
std::string GitSSH::user_;

TEST_F(GitSSH, RunsUploadPackForThePathAndFindsTheBranch) {
  const auto ctx = base::Context::Background();
  auto ok = CheckGit(ctx, Url(), "main", "ssh", env_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Commands(), "git-upload-pack --advertise-refs '/srv/git/repo.git'\n");
  ASSERT_TRUE(CheckSSHGit(ctx, Url(), "release/2.0", env_));

  // A host known by another of its key types than the one a client would
  // prefer is still recognised.
  WriteFile(client_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                         ReadFile(HostFile("ecdsa_host_key.pub")));
  auto by_ecdsa = CheckSSHGit(ctx, Url(), "main", env_);
  ASSERT_TRUE(by_ecdsa) << by_ecdsa.error().Message();

  auto missing = CheckSSHGit(ctx, Url(), "develop", env_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrBranchUnavailable()));
}

TEST_F(GitSSH, TheHostKeyMustBeKnownAndMatchBeforeAnythingIsSent) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string name;
    std::string known_hosts;
    std::string message;
  } cases[] = {
      {"wrong host key", "[127.0.0.1]:" + port + " " + ReadFile(HostFile("other_host_key.pub")),
       "SSH host key of 127.0.0.1:" + port + " does not match the known hosts"},
      {"unknown host", "git.example.com " + ReadFile(HostFile("host_key.pub")),
       "SSH host key of 127.0.0.1:" + port + " is not known"},
      {"known on the default port only", "127.0.0.1 " + ReadFile(HostFile("host_key.pub")),
       "SSH host key of 127.0.0.1:" + port + " is not known"},
      {"empty", "", "SSH host key of 127.0.0.1:" + port + " is not known"},
  };
  for (const auto& c : cases) {
    WriteFile(client_ / "known_hosts", c.known_hosts);
    auto result = CheckGit(base::Context::Background(), Url(), "main", "ssh", env_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.message) << c.name;
  }
  EXPECT_EQ(Commands(), "");
}

TEST_F(GitSSH, KeysThatCannotBeUsedFailWithoutShowingThem) {
  const std::string client_key = ReadFile(HostFile("client_key"));
  const struct {
    std::string name;
    std::string key;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"passphrase-protected", ReadFile(HostFile("protected_key")), 0600, "invalid Git SSH key"},
      {"not a key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", 0600,
       "invalid Git SSH key"},
      {"readable by others", client_key, 0644, "invalid Git SSH key"},
      {"not authorized", ReadFile(HostFile("stranger_key")), 0600,
       "SSH public key authentication at 127.0.0.1:" + std::to_string(port_) + " was refused"},
  };
  for (const auto& c : cases) {
    WriteFile(client_ / "key", c.key, c.mode);
    auto result = CheckGit(base::Context::Background(), Url(), "main", "ssh", env_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.message) << c.name;
    EXPECT_EQ(result.error().Message().find("PRIVATE"), std::string::npos);
  }
  WriteFile(client_ / "key", client_key);
  env_.erase(std::string(kGitKnownHostsFileKey));
  auto no_known_hosts = CheckGit(base::Context::Background(), Url(), "main", "ssh", env_);
  ASSERT_FALSE(no_known_hosts);
  EXPECT_EQ(no_known_hosts.error().Message(), "invalid Git known hosts");
  EXPECT_EQ(Commands(), "");
}

TEST_F(GitSSH, RemotesThatAreNotCanonicalAreRefusedBeforeConnecting) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string remote;
    const base::Error* error;
  } cases[] = {
      {"ssh://127.0.0.1:" + port + "/repo.git", &ErrNonCanonicalSSH()},
      {Url("/srv/it's.git"), &ErrNonCanonicalSSH()},
      {Url("/srv/it%27s.git"), &ErrNonCanonicalSSH()},
      {Url("/srv/a%0Ab.git"), &ErrNonCanonicalSSH()},
      {Url("/srv/a%00b.git"), &ErrNonCanonicalSSH()},
      {"https://" + user_ + "@127.0.0.1:" + port + "/repo.git", &ErrNonCanonicalSSH()},
      {"git@127.0.0.1/repo.git", &ErrInvalidRemote()},
      {"git@127.0.0.1:it's.git", &ErrNonCanonicalSSH()},
      {"not a remote", &ErrRemoteUnavailable()},
  };
  for (const auto& c : cases) {
    auto result = CheckGit(base::Context::Background(), c.remote, "main", "ssh", env_);
    ASSERT_FALSE(result) << c.remote;
    EXPECT_TRUE(result.error().Is(*c.error)) << c.remote << ": " << result.error().Message();
  }
  EXPECT_EQ(Commands(), "");

  auto scp = detail::SSHTargetOf("git@git.example.com:org/repo.git");
  ASSERT_TRUE(scp);
  EXPECT_EQ(scp->user, "git");
  EXPECT_EQ(scp->host, "git.example.com");
  EXPECT_EQ(scp->port, 22);
  EXPECT_EQ(scp->path, "org/repo.git");
  // Found by fuzzing: the short form's path is held to the same rule.
  EXPECT_FALSE(detail::SSHTargetOf(std::string("git@h:o#\x7f\x01\0\0\x02", 13)));
}

TEST_F(GitSSH, AServerThatNeverAnswersEndsAtTheDeadline) {
  int silent = -1;
  const std::uint16_t port = FreePort(&silent);
  const auto start = Clock::now();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(500));
  auto result =
      CheckSSHGit(ctx, "ssh://git@127.0.0.1:" + std::to_string(port) + "/repo.git", "main", env_);
  ::close(silent);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded())) << result.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace krv::netcheck
