#include "netcheck/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace krv::netcheck::testing {
namespace {

struct KeyAndCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyAndCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("test certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("krv test server"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) throw std::runtime_error("test certificate extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
      throw std::runtime_error("test certificate signature");
  }
  ~KeyAndCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string Pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
  }
};

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up must not end the test process through a write.
  ::signal(SIGPIPE, SIG_IGN);
  KeyAndCertificate creds;
  cert_pem_ = creds.Pem();
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, creds.cert);
  SSL_CTX_use_PrivateKey(ctx_, creds.key);
  listener_ = ListenOnLoopback(&port_);
  ca_file_ =
      std::filesystem::temp_directory_path() / ("krv-test-ca-" + std::to_string(port_) + ".pem");
  std::ofstream(ca_file_) << cert_pem_;
  thread_ = std::thread([this] { Serve(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
  std::filesystem::remove(ca_file_);
}

std::vector<std::string> HttpsServer::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void HttpsServer::Serve() {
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
      const std::string answer = head.empty() ? std::string() : handler_(head);
      if (answer == "STALL") {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::size_t off = 0;
        while (off < answer.size()) {
          int n = SSL_write(ssl, answer.data() + off,
                            static_cast<int>(std::min<std::size_t>(answer.size() - off, 1 << 16)));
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

int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    throw std::runtime_error("loopback listener");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string Response(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string UnrelatedCertificatePem() { return KeyAndCertificate().Pem(); }

}  // namespace krv::netcheck::testing
