#include "netcheck/transfer.h"

#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace krv::netcheck::detail {
namespace {

// The system's CA bundle as OpenSSL locates it.
std::string SystemBundle() {
  std::ifstream in(X509_get_default_cert_file(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

}  // namespace

bool Configure(const curl::Library& lib, CURL* c, const char* protocols, long timeout_ms,
               const std::string& ca_pem, Transfer& transfer) {
  bool ok = lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::WriteBody) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl::StopWhenDone) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (ok && !ca_pem.empty()) {
    // A blob takes the place of libcurl's CA bundle, so it carries the
    // system bundle too (nothing when it is unreadable); libcurl copies it.
    std::string pool = SystemBundle();
    if (!pool.empty() && pool.back() != '\n') pool += '\n';
    pool += ca_pem;
    curl_blob blob{pool.data(), pool.size(), CURL_BLOB_COPY};
    ok = lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  return ok;
}

base::Error TransferError(const curl::Library& lib, std::string_view context, CURLcode code,
                          const Transfer& transfer) {
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.ctx->Err()) {
    return base::Wrap(context, *transfer.ctx->Err());
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return base::Wrap(context, base::ErrDeadlineExceeded());
  return base::Wrap(context, base::Error(lib.easy_strerror(code)));
}

}  // namespace krv::netcheck::detail
