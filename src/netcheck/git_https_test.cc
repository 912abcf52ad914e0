// The probes and the Git HTTPS check against servers on loopback whose
// certificates are made here; nothing leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "netcheck/netcheck.h"
#include "netcheck/testing/https_server.h"
#include "safeio/test_support.h"

namespace krv::netcheck {
namespace {

using testing::HttpsServer;
using testing::Response;
using Clock = std::chrono::steady_clock;

const std::string kSha(40, 'c');
const std::string kPassword = "s3cret-Passw0rd";

std::string Advertisement(const std::string& branch) {
  return "001e# service=git-upload-pack\n0000" + std::string("0099") + kSha + " HEAD" +
         std::string(1, '\0') + "multi_ack side-band-64k ofs-delta symref=HEAD:refs/heads/" +
         branch + "\n003f" + kSha + " refs/heads/" + branch + "\n0000";
}

// A listener that completes TCP connections and then never says a word.
class SilentListener {
 public:
  SilentListener() {
    int port = 0;
    fd_ = testing::ListenOnLoopback(&port);
    port_ = static_cast<std::uint16_t>(port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on loopback that nothing listens on.
std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  { port = SilentListener().port(); }
  return port;
}

// The trust and credential files of one remote, private as setup writes them.
struct GitFiles {
  safeio::testing::TempDir dir;
  EnvironmentValues env;
  explicit GitFiles(const HttpsServer& server, const std::string& credentials = "") {
    safeio::testing::WriteFile(dir / "ca.pem",
                               "# trust for the Git host\n" + server.certificate_pem());
    safeio::testing::WriteFile(
        dir / "credentials",
        credentials.empty()
            ? "https://reader:" + kPassword + "@127.0.0.1:" + std::to_string(server.port()) + "\n"
            : credentials);
    env[std::string(kGitCAFileKey)] = dir / "ca.pem";
    env[std::string(kGitCredentialsFileKey)] = dir / "credentials";
  }
};

std::string Remote(const HttpsServer& server) {
  return "https://127.0.0.1:" + std::to_string(server.port()) + "/org/repo.git/";
}

TEST(GitHTTPS, ReadsTheAdvertisementWithTheRemotesCredentials) {
  HttpsServer server([](const std::string&) { return Response(200, Advertisement("main")); });
  GitFiles files(server);
  auto ok = CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].rfind("GET /org/repo.git/info/refs?service=git-upload-pack HTTP/1.1\r\n", 0), 0u)
      << requests[0];
  // "reader:s3cret-Passw0rd" in Base64.
  EXPECT_NE(requests[0].find("Authorization: Basic cmVhZGVyOnMzY3JldC1QYXNzdzByZA==\r\n"),
            std::string::npos);

  auto missing =
      CheckGit(base::Context::Background(), Remote(server), "develop", "https", files.env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrBranchUnavailable()));
}

TEST(GitHTTPS, NoCredentialForTheRemoteSendsNoAuthorization) {
  HttpsServer server([](const std::string&) { return Response(200, Advertisement("main")); });
  GitFiles files(server, "https://other:x@git.example.com\n");
  ASSERT_TRUE(CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].find("Authorization"), std::string::npos);
}

TEST(GitHTTPS, RefusalsRedirectsAndLargeRepliesFailWithoutTheSecret) {
  struct Case {
    std::string name;
    std::string answer;
    const base::Error* sentinel;
  } cases[] = {
      {"401", Response(401, "", "WWW-Authenticate: Basic realm=\"git\"\r\n"), &ErrRemoteRefused()},
      {"404", Response(404, "not found"), &ErrRemoteRefused()},
      {"redirect", Response(302, "", "Location: https://127.0.0.1:1/elsewhere\r\n"),
       &ErrRemoteRefused()},
      {"too large", Response(200, Advertisement("main") + std::string(kMaxAdvertisementBytes, 'x')),
       nullptr},
  };
  for (const Case& c : cases) {
    HttpsServer server([&](const std::string&) { return c.answer; });
    GitFiles files(server);
    auto result = CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env);
    ASSERT_FALSE(result) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(result.error().Is(*c.sentinel)) << c.name;
    }
    EXPECT_EQ(result.error().Message().find(kPassword), std::string::npos) << c.name;
    // A redirect is never followed: one request only.
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
  }
}

TEST(GitHTTPS, AStalledServerEndsAtTheDeadline) {
  HttpsServer server([](const std::string&) { return std::string("STALL"); });
  GitFiles files(server);
  const auto start = Clock::now();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(400));
  auto result = CheckGit(ctx, Remote(server), "main", "https", files.env);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded()) ||
              result.error().Is(base::ErrCanceled()))
      << result.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(GitHTTPS, TrustAndCredentialFilesAreCheckedFirst) {
  HttpsServer server([](const std::string&) { return Response(200, Advertisement("main")); });
  struct Case {
    std::string name;
    std::function<void(GitFiles&)> spoil;
    const base::Error* sentinel;
  } cases[] = {
      {"CA file readable by others", [](GitFiles& f) { ::chmod((f.dir / "ca.pem").c_str(), 0644); },
       &ErrInvalidTrust()},
      {"CA file without certificates",
       [](GitFiles& f) { safeio::testing::WriteFile(f.dir / "ca.pem", "nothing\n"); },
       &ErrInvalidTrust()},
      {"CA file a link",
       [](GitFiles& f) {
         ::rename((f.dir / "ca.pem").c_str(), (f.dir / "real.pem").c_str());
         ::symlink((f.dir / "real.pem").c_str(), (f.dir / "ca.pem").c_str());
       },
       &ErrInvalidTrust()},
      {"CA file not named", [](GitFiles& f) { f.env.erase(std::string(kGitCAFileKey)); },
       &ErrInvalidTrust()},
      {"credentials readable by others",
       [](GitFiles& f) { ::chmod((f.dir / "credentials").c_str(), 0640); },
       &ErrInvalidCredentials()},
      {"credentials line without user",
       [](GitFiles& f) {
         safeio::testing::WriteFile(f.dir / "credentials",
                                    "https://reader:" + kPassword + "@h\nhttps://h/x\n");
       },
       &ErrInvalidCredentials()},
  };
  for (const Case& c : cases) {
    GitFiles files(server);
    c.spoil(files);
    auto result = CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Is(*c.sentinel)) << c.name << ": " << result.error().Message();
    EXPECT_EQ(result.error().Message().find(kPassword), std::string::npos) << c.name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(GitHTTPS, OnlyAVerifiedHTTPSRemoteIsAsked) {
  HttpsServer server([](const std::string&) { return Response(200, Advertisement("main")); });
  GitFiles files(server);
  // A certificate of another authority does not vouch for the server.
  safeio::testing::WriteFile(files.dir / "ca.pem", testing::UnrelatedCertificatePem());
  auto untrusted =
      CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message().rfind("Git remote request: ", 0), 0u)
      << untrusted.error().Message();

  GitFiles good(server);
  const std::string port = std::to_string(server.port());
  for (const std::string& remote :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/org/repo.git", "not a remote", "",
                                "file:///srv/repo.git"}) {
    auto result = CheckGit(base::Context::Background(), remote, "main", "https", good.env);
    ASSERT_FALSE(result) << remote;
    EXPECT_TRUE(result.error().Is(ErrRemoteUnavailable())) << remote;
  }
  // Neither the untrusted handshake nor the refused remotes sent a request.
  for (const auto& request : server.Requests()) EXPECT_TRUE(request.empty());
}

// A CONNECT proxy on loopback for one tunnel at a time; it records what it
// was asked for and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    int port = 0;
    fd_ = testing::ListenOnLoopback(&port);
    port_ = port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(head);
      }
      const std::size_t colon = head.find(':', 8);
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1))));
      if (head.rfind("CONNECT 127.0.0.1:", 0) == 0 &&
          ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size()))
          Relay(client, upstream);
      }
      ::close(upstream);
      ::close(client);
    }
  }
  void Relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The process environment names the proxy for as long as it lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(int port) {
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() { ::unsetenv("https_proxy"); }
};

TEST(GitHTTPS, GoesThroughTheProxyOfTheEnvironmentWhileProbesDialDirectly) {
  HttpsServer server([](const std::string&) { return Response(200, Advertisement("main")); });
  GitFiles files(server);
  ConnectProxy proxy;
  ProxyEnvironment environment(proxy.port());
  auto ok = CheckGit(base::Context::Background(), Remote(server), "main", "https", files.env);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto tunnels = proxy.Requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " ", 0), 0u);
  // The credential travels inside the tunnel only.
  EXPECT_EQ(tunnels[0].find("Authorization"), std::string::npos);
  ASSERT_EQ(server.Requests().size(), 1u);

  ProbeOptions tls;
  tls.tls = true;
  tls.extra_ca_pem = server.certificate_pem();
  ASSERT_TRUE(ProbeAddress(base::Context::Background(), "127.0.0.1",
                           static_cast<std::uint16_t>(server.port()), tls));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(Probe, ConnectsAndHandshakesWithoutARequest) {
  HttpsServer server([](const std::string&) { return Response(200, "{}"); });
  const auto port = static_cast<std::uint16_t>(server.port());
  const auto ctx = base::Context::Background();

  ProbeOptions tls;
  tls.tls = true;
  tls.extra_ca_pem = server.certificate_pem();
  auto ok = ProbeAddress(ctx, "127.0.0.1", port, tls);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ProbeAddress(ctx, "127.0.0.1", port));
  // TCP alone to an http origin; its user information is never repeated.
  ASSERT_TRUE(ProbeOrigin(ctx, "http://127.0.0.1:" + std::to_string(port) + "/v1"));
  // The test certificate is not among the system's roots.
  auto untrusted =
      ProbeOrigin(ctx, "https://user:hunter2@127.0.0.1:" + std::to_string(port) + "/v1");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message().find("hunter2"), std::string::npos);
  EXPECT_NE(untrusted.error().Message().find("127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  for (const auto& request : server.Requests())
    EXPECT_EQ(request.find("GET"), std::string::npos) << request;
}

TEST(Probe, RefusedStalledAndInvalidTargetsFail) {
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(ProbeAddress(ctx, "127.0.0.1", ClosedPort()));
  EXPECT_FALSE(ProbeOrigin(ctx, "http://127.0.0.1:" + std::to_string(ClosedPort())));

  SilentListener silent;
  ProbeOptions tls;
  tls.tls = true;
  tls.bound = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto stalled = ProbeAddress(ctx, "127.0.0.1", silent.port(), tls);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(base::ErrDeadlineExceeded())) << stalled.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  for (const std::string url : {"ftp://127.0.0.1/", "https://", "mailto:x@127.0.0.1",
                                "https://127.0.0.1:0/", "https://[::1"}) {
    auto result = ProbeOrigin(ctx, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().Message(), "origin URL is invalid") << url;
  }
  for (const std::string host : {"", "127.0.0.1/x", "user@127.0.0.1", "[::1]"}) {
    EXPECT_FALSE(ProbeAddress(ctx, host, 443)) << host;
  }
}

}  // namespace
}  // namespace krv::netcheck
