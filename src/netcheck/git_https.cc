// The Git check: which transport a remote takes, and the HTTPS transport.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/format.h"
#include "config/url.h"
#include "netcheck/git_internal.h"
#include "netcheck/netcheck.h"
#include "netcheck/transfer.h"
#include "safeio/files.h"

namespace krv::netcheck {
namespace {

// The certificates of a PEM text, written out again one after another; empty
// when there is none. Anything between or around them is dropped.
std::string Certificates(const std::string& pem) {
  // Re-reads and re-emits each certificate, so only PEM blocks that parse as X509 reach TLS setup.
  // A failed allocation or write yields an empty result, which the caller reports as invalid
  // trust.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return {};
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    const bool written = PEM_write_bio_X509(out.get(), cert) == 1;
    X509_free(cert);
    if (!written) return {};
  }
  // The read that ended the loop left its complaint on this thread's queue.
  ERR_clear_error();
  char* data = nullptr;
  // BIO_get_mem_data points data into the BIO's own buffer and returns its length, so the bytes
  // are copied before out is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Checks an HTTPS remote by loading the CA file and the credentials file named in the environment,
// then sending one Git ref-discovery GET. It needs status 200 and a line for the branch in the
// body.
base::Status CheckHTTPSGit(const base::Context& ctx, const config::URL& remote,
                           std::string_view remote_text, std::string_view branch,
                           const EnvironmentValues& environment) {
  // Credentials go over TLS only.
  if (remote.Scheme != "https" || remote.Hostname.empty())
    return base::Fail(ErrRemoteUnavailable());

  // Both files are read from paths in the environment, capped at kMaxCredentialFileBytes. A file
  // that cannot be read, or a CA file with no certificates, is invalid trust.
  auto ca_text = safeio::ReadCanonicalPrivateRegular(detail::Value(environment, kGitCAFileKey),
                                                     kMaxCredentialFileBytes);
  if (!ca_text) return base::Fail(ErrInvalidTrust());
  const std::string roots = Certificates(*ca_text);
  if (roots.empty()) return base::Fail(ErrInvalidTrust());

  auto credentials_text = safeio::ReadCanonicalPrivateRegular(
      detail::Value(environment, kGitCredentialsFileKey), kMaxCredentialFileBytes);
  if (!credentials_text) return base::Fail(ErrInvalidCredentials());
  // MatchCredentials errors, such as a malformed file, pass through. A result with no credential
  // inside sends the request without authentication.
  auto credential = MatchCredentials(*credentials_text, remote_text);
  if (!credential) return base::Fail(credential.error());

  auto loaded = curl::Load();
  if (!loaded) return base::Fail(base::Wrap("Git remote request", loaded.error()));
  const curl::Library& lib = **loaded;

  // The request URL is rebuilt from the remote's parts: its user
  // information, query and fragment are not sent.
  std::string path = remote.Path;
  while (path.ends_with("/")) path.pop_back();
  const std::string target = "https://" + remote.Host + path + "/info/refs?service=git-upload-pack";

  curl::Easy easy(lib.easy_init(), curl::EasyDeleter{&lib});
  if (!easy)
    return base::Fail(base::Errorf("Git remote request: %w",
                                   base::Error("HTTP client could not be initialised")));
  detail::Transfer transfer;
  transfer.ctx = &ctx;
  transfer.limit = kMaxAdvertisementBytes;
  CURL* c = easy.get();
  // The transfer carries the context and the kMaxAdvertisementBytes cap; the timeout is bounded by
  // the context's own deadline.
  bool ok = detail::ConfigureStrict(lib, c, "https", detail::BoundMillis(ctx, kCheckTimeout), roots,
                              transfer) &&
            lib.easy_setopt(c, CURLOPT_URL, target.c_str()) == CURLE_OK;
  if (ok && *credential) {
    ok = lib.easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
         lib.easy_setopt(c, CURLOPT_USERNAME, (*credential)->username.c_str()) == CURLE_OK &&
         lib.easy_setopt(c, CURLOPT_PASSWORD, (*credential)->password.c_str()) == CURLE_OK;
  }
  if (!ok)
    return base::Fail(
        base::Errorf("Git remote request: %w", base::Error("HTTP client option was refused")));
  const CURLcode code = lib.easy_perform(c);
  // A write error raised by the size cap is not treated as a transport failure. The code falls
  // through so that a non-200 status is still reported first, then the size error.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.too_large)) {
    return base::Fail(detail::TransferError(lib, "Git remote request", code, transfer));
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail(ErrRemoteRefused());
  if (transfer.too_large) return base::Fail("Git reference advertisement is too large");
  if (!AdvertisesBranch(transfer.body, branch)) return base::Fail(ErrBranchUnavailable());
  return {};
}

}  // namespace

// Dispatches on access: ssh goes to the SSH target check, and any other value takes the HTTPS
// path, where a remote that does not parse counts as unavailable.
base::Status CheckGit(const base::Context& ctx, std::string_view remote, std::string_view branch,
                      std::string_view access, const EnvironmentValues& environment) {
  if (access == "ssh") {
    auto target = detail::SSHTargetOf(remote);
    if (!target) return base::Fail(target.error());
    return detail::CheckSSHTarget(ctx, *target, branch, environment);
  }
  auto url = config::ParseURL(remote);
  if (!url) return base::Fail(ErrRemoteUnavailable());
  return CheckHTTPSGit(ctx, *url, remote, branch, environment);
}

}  // namespace krv::netcheck
