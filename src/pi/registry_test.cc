// The registry client against an HTTPS server on loopback whose certificate
// is made here; nothing leaves the machine.
#include "pi/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace krv::pi {
namespace {

// A self-signed certificate for 127.0.0.1 and its key.
struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void MakeCredentials(Credentials& c) {
  c.key = EVP_EC_gen("P-256");
  ASSERT_NE(c.key, nullptr);
  c.cert = X509_new();
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 3600);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("krv test registry"), -1, -1, 0);
  X509_set_issuer_name(c.cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.cert, c.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(c.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(c.cert, c.key, EVP_sha256()), 0);
}

// Serves each connection with the handler's answer to the request head.
class Server {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    // A client that hangs up must not end the test process through a write.
    ::signal(SIGPIPE, SIG_IGN);
    MakeCredentials(creds_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, creds_.cert);
    SSL_CTX_use_PrivateKey(ctx_, creds_.key);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ca_file_ = std::filesystem::temp_directory_path() / ("krv-registry-ca-" + std::to_string(port_) + ".pem");
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, creds_.cert);
    std::fclose(f);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    std::filesystem::remove(ca_file_);
  }

  RegistrySettings Settings() const {
    RegistrySettings s;
    s.BaseURL = "https://127.0.0.1:" + std::to_string(port_);
    s.RegistryHost = "127.0.0.1";
    s.TrustRootsFile = ca_file_.string();
    return s;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(head);
        }
        std::string answer = handler_(head);
        if (answer == "STALL") {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          std::size_t off = 0;
          while (off < answer.size()) {
            int n = SSL_write(ssl, answer.data() + off, static_cast<int>(std::min<std::size_t>(answer.size() - off, 1 << 16)));
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
          }
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  Handler handler_;
  Credentials creds_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::filesystem::path ca_file_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

const std::string kPackage = "@earendil-works/pi-coding-agent";

base::Result<std::string> Lookup(const RegistrySettings& settings) {
  return NewNPMRegistryClient(settings)->LatestStable(base::Context::Background(), kPackage);
}

TEST(PiRegistry, FindsTheNewestStableReleaseOverHTTPS) {
  Server server([](const std::string&) {
    return Response(200, R"({"name":"x","versions":{"1.9.0":{},"1.10.0":{"a":[1]},"1.10.0-rc.1":{}}})");
  });
  auto latest = Lookup(server.Settings());
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "1.10.0");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The scoped name is one path segment: its slash travels percent-encoded.
  std::string line = requests[0].substr(0, requests[0].find("\r\n"));
  for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(line, "get /@earendil-works%2fpi-coding-agent http/1.1");
  EXPECT_NE(requests[0].find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(RegistrySettings{}.Timeout, std::chrono::seconds(10));
  EXPECT_EQ(RegistrySettings{}.MaxBodyBytes, 5u * 1024 * 1024);
}

TEST(PiRegistry, RefusalsAndBadAnswers) {
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {Response(302, "", "Location: https://user:secret@elsewhere.example/x\r\n"),
       "query Pi registry: Pi registry redirect to https://elsewhere.example/x is not allowed"},
      {Response(404, "{}"), "Pi package was not found in the registry"},
      {Response(500, "{}"), "Pi registry returned HTTP 500"},
      {Response(200, std::string(5 * 1024 * 1024 + 1, ' ')), "Pi registry response is too large"},
      {Response(200, R"({"versions":{"1.0.0":{}}} {})"), "Pi registry response is invalid"},
      {Response(200, std::string(200000, '[')), "Pi registry response is invalid"},
      {Response(200, R"({"versions":{"01.2.3":{}}})"), "Pi registry response contains an invalid semantic version key"},
      {Response(200, R"({"versions":{}})"), "Pi registry contains no stable semantic version"},
  };
  for (const Case& c : cases) {
    Server server([&](const std::string&) { return c.answer; });
    auto latest = Lookup(server.Settings());
    ASSERT_FALSE(latest) << c.message;
    EXPECT_EQ(latest.error().Message(), c.message);
    EXPECT_EQ(server.Requests().size(), 1u) << c.message;
  }
}

TEST(PiRegistry, EndpointTrustAndDeadline) {
  Server server([](const std::string&) { return std::string("STALL"); });
  RegistrySettings settings = server.Settings();
  settings.Timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = Lookup(settings);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Message().rfind("query Pi registry: ", 0), 0u) << stalled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  for (auto [base_url, host] : {std::pair{"http://127.0.0.1:1", "127.0.0.1"},
                                std::pair{"https://127.0.0.2:1", "127.0.0.1"},
                                std::pair{"https://u:p@127.0.0.1:1", "127.0.0.1"}}) {
    RegistrySettings s = settings;
    s.BaseURL = base_url;
    s.RegistryHost = host;
    EXPECT_EQ(Lookup(s).error().Message(), "Pi registry endpoint is not an authoritative HTTPS URL") << base_url;
  }
  EXPECT_EQ(NewNPMRegistryClient(settings)->LatestStable(base::Context::Background(), "Bad/Name").error().Message(),
            "Pi package name is invalid");
}

TEST(PiRegistry, UntrustedCertificateIsRefused) {
  Server server([](const std::string&) { return Response(200, R"({"versions":{"1.0.0":{}}})"); });
  RegistrySettings settings = server.Settings();
  settings.TrustRootsFile = "/dev/null";
  auto latest = Lookup(settings);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message().rfind("query Pi registry: ", 0), 0u);
}

}  // namespace
}  // namespace krv::pi
