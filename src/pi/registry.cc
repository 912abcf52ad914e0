#include "pi/registry.h"

#include <memory>

#include "base/format.h"
#include "curl/library.h"

namespace krv::pi {
namespace {

using curl::UrlPart;
using CurlLibrary = curl::Library;

// The redirect target with any user information removed.
std::string RedactedTarget(const CurlLibrary& curl, const char* location) {
  if (location == nullptr) return "<unknown>";
  curl::Url url(curl.url(), curl::UrlDeleter{&curl});
  if (!url || curl.url_set(url.get(), CURLUPART_URL, location, 0) != CURLUE_OK) {
    return "<invalid location>";
  }
  curl.url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl.url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::string out = UrlPart(curl, url.get(), CURLUPART_URL);
  return out.empty() ? "<invalid location>" : out;
}

class NPMRegistryClient final : public RegistryClient {
 public:
  explicit NPMRegistryClient(RegistrySettings settings) : settings_(std::move(settings)) {}

  base::Result<std::string> LatestStable(const base::Context& ctx,
                                         const std::string& package_name) override {
    if (!ValidPackageName(package_name)) return base::Fail("Pi package name is invalid");
    auto loaded = curl::Load();
    if (!loaded) {
      return base::Fail(base::Errorf("create Pi registry request: %w", loaded.error()));
    }
    const CurlLibrary& lib = **loaded;
    auto url = PackageURL(lib, package_name);
    if (!url) return base::Fail(url.error());
    curl::Easy curl(lib.easy_init(), curl::EasyDeleter{&lib});
    curl::Slist headers(lib.slist_append(nullptr, "Accept: application/json"),
                        curl::SlistDeleter{&lib});
    if (!curl || !headers) {
      return base::Fail(base::Errorf("create Pi registry request: %w",
                                     base::Error("HTTP client could not be initialised")));
    }
    curl::Transfer transfer;
    transfer.limit = settings_.MaxBodyBytes;
    transfer.ctx = &ctx;
    const long timeout_ms = curl::BoundMillis(ctx, settings_.Timeout);
    CURL* c = curl.get();
    bool ok = curl::ConfigureStrict(lib, c, "https", timeout_ms, "", transfer) &&
              lib.easy_setopt(c, CURLOPT_URL, url->c_str()) == CURLE_OK &&
              lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (ok && !settings_.TrustRootsFile.empty()) {
      ok = lib.easy_setopt(c, CURLOPT_CAINFO, settings_.TrustRootsFile.c_str()) == CURLE_OK &&
           lib.easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!ok) {
      return base::Fail(base::Errorf("create Pi registry request: %w",
                                     base::Error("HTTP client option was refused")));
    }
    const CURLcode code = lib.easy_perform(c);
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.too_large)) {
      const base::Error cause = code == CURLE_ABORTED_BY_CALLBACK && ctx.Err()
                                    ? *ctx.Err()
                                    : base::Error(lib.easy_strerror(code));
      return base::Fail(base::Errorf("query Pi registry: %w", cause));
    }
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      return base::Fail(
          base::Errorf("query Pi registry: %w",
                       base::Error(base::Sprintf("Pi registry redirect to %s is not allowed",
                                                 RedactedTarget(lib, location)))));
    }
    if (status == 404) return base::Fail("Pi package was not found in the registry");
    if (status < 200 || status > 299) {
      return base::Fail(
          base::Sprintf("Pi registry returned HTTP %d", static_cast<std::int64_t>(status)));
    }
    if (transfer.too_large) return base::Fail("Pi registry response is too large");
    return LatestStableFromDocument(transfer.body);
  }

 private:
  base::Result<std::string> PackageURL(const CurlLibrary& curl,
                                       const std::string& package_name) const {
    const base::Error refused("Pi registry endpoint is not an authoritative HTTPS URL");
    curl::Url url(curl.url(), curl::UrlDeleter{&curl});
    if (!url || curl.url_set(url.get(), CURLUPART_URL, settings_.BaseURL.c_str(), 0) != CURLUE_OK) {
      return base::Fail(refused);
    }
    if (UrlPart(curl, url.get(), CURLUPART_SCHEME) != "https" ||
        UrlPart(curl, url.get(), CURLUPART_HOST) != settings_.RegistryHost ||
        !UrlPart(curl, url.get(), CURLUPART_USER).empty()) {
      return base::Fail(refused);
    }
    // The name is one path segment: a scoped name's slash is sent encoded.
    std::string segment;
    for (char ch : package_name) segment += ch == '/' ? std::string("%2F") : std::string(1, ch);
    const std::string path = "/" + segment;
    if (curl.url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl.url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl.url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
      return base::Fail(refused);
    }
    std::string out = UrlPart(curl, url.get(), CURLUPART_URL);
    if (out.empty()) return base::Fail(refused);
    return out;
  }

  RegistrySettings settings_;
};

}  // namespace

std::unique_ptr<RegistryClient> NewNPMRegistryClient(RegistrySettings settings) {
  return std::make_unique<NPMRegistryClient>(std::move(settings));
}

}  // namespace krv::pi
