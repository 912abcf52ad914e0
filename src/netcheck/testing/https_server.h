#pragma once

// An HTTPS server on loopback for tests: a self-signed certificate for
// 127.0.0.1 and localhost made at construction, one connection at a time, the
// handler's answer to each request head. Nothing leaves the machine.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace krv::netcheck::testing {

class HttpsServer {
 public:
  // The handler's answer is written as it is; the answer "STALL" holds the
  // connection open without a byte until the server ends.
  using Handler = std::function<std::string(const std::string& request_head)>;

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // The certificate in PEM, and a file holding it (removed with the server).
  const std::string& certificate_pem() const { return cert_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The request heads read so far (empty for a connection that sent none).
  std::vector<std::string> Requests();

 private:
  void Serve();

  Handler handler_;
  std::string cert_pem_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::filesystem::path ca_file_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel chose; the
// port is stored in *port.
int ListenOnLoopback(int* port);

// An HTTP/1.1 response with a body and optional extra header lines.
std::string Response(int status, const std::string& body, const std::string& extra_headers = "");

// A self-signed certificate in PEM for another, unrelated authority.
std::string UnrelatedCertificatePem();

}  // namespace krv::netcheck::testing
