#include "base/format.h"
#include "config/url.h"
#include "netcheck/netcheck.h"
#include "netcheck/transfer.h"

namespace krv::netcheck {

base::Status ProbeAddress(const base::Context& ctx, std::string_view host, std::uint16_t port,
                          const ProbeOptions& options) {
  const std::string target = base::Sprintf("%s:%d", host, port);
  const std::string what = "probe " + target;
  if (host.empty() || port == 0 || host.find_first_of("/?#@[] \t\r\n") != std::string_view::npos) {
    return base::Fail(base::Errorf("%s: %w", what, base::Error("invalid address")));
  }
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(what, *err));
  auto loaded = curl::Load();
  if (!loaded) return base::Fail(base::Wrap(what, loaded.error()));
  const curl::Library& lib = **loaded;

  // The URL is built from its parts, so that the host cannot carry a path,
  // user information or another port.
  curl::Url url(lib.url(), curl::UrlDeleter{&lib});
  const std::string bracketed =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  const std::string port_text = std::to_string(port);
  if (!url ||
      lib.url_set(url.get(), CURLUPART_SCHEME, options.tls ? "https" : "http", 0) != CURLUE_OK ||
      lib.url_set(url.get(), CURLUPART_HOST, bracketed.c_str(), 0) != CURLUE_OK ||
      lib.url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::Errorf("%s: %w", what, base::Error("invalid address")));
  }
  curl::Easy easy(lib.easy_init(), curl::EasyDeleter{&lib});
  if (!easy)
    return base::Fail(
        base::Errorf("%s: %w", what, base::Error("HTTP client could not be initialised")));
  detail::Transfer transfer;
  transfer.ctx = &ctx;
  CURL* c = easy.get();
  // Only the connection (and the TLS handshake) is made: no request is sent,
  // and no proxy stands in for the address.
  const bool ok = detail::ConfigureStrict(lib, c, "http,https", detail::BoundMillis(ctx, options.bound),
                                    options.tls ? options.extra_ca_pem : std::string(), transfer) &&
                  lib.easy_setopt(c, CURLOPT_CURLU, url.get()) == CURLE_OK &&
                  lib.easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
                  lib.easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK;
  if (!ok)
    return base::Fail(base::Errorf("%s: %w", what, base::Error("HTTP client option was refused")));
  const CURLcode code = lib.easy_perform(c);
  if (code != CURLE_OK) return base::Fail(detail::TransferError(lib, what, code, transfer));
  return {};
}

base::Status ProbeOrigin(const base::Context& ctx, std::string_view text) {
  // The URL may carry user information: no error repeats it.
  auto url = config::ParseURL(text);
  if (!url || (url->Scheme != "https" && url->Scheme != "http") || url->Hostname.empty()) {
    return base::Fail("origin URL is invalid");
  }
  std::uint16_t port = url->Scheme == "https" ? 443 : 80;
  if (!url->Port.empty()) port = static_cast<std::uint16_t>(std::stoul(url->Port));
  if (port == 0) return base::Fail("origin URL is invalid");
  ProbeOptions options;
  options.tls = url->Scheme == "https";
  return ProbeAddress(ctx, url->Hostname, port, options);
}

}  // namespace krv::netcheck
