/*
 * Binds the libcurl functions krv needs at runtime and supplies what every request shares: the
 * process-wide table from Load, URL part extraction, the body and cancellation callbacks, the time
 * bound and the strict option set. A caller takes the table from Load, creates handles through it,
 * fills a Transfer and passes both to ConfigureStrict before easy_perform. The callbacks then
 * reach that Transfer through the pointers ConfigureStrict installs.
 */
#include "curl/library.h"

#include <dlfcn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/dynamic_library.h"

namespace krv::curl {
namespace {

using base::BindSymbol;

std::optional<Library> Open() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  Library lib{};
  // The && chain stops at the first missing symbol, and global_init runs only once every entry
  // point is bound.
  const bool bound = BindSymbol(handle, "curl_global_init", lib.global_init) &&
                     BindSymbol(handle, "curl_easy_init", lib.easy_init) &&
                     BindSymbol(handle, "curl_easy_setopt", lib.easy_setopt) &&
                     BindSymbol(handle, "curl_easy_perform", lib.easy_perform) &&
                     BindSymbol(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                     BindSymbol(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                     BindSymbol(handle, "curl_easy_strerror", lib.easy_strerror) &&
                     BindSymbol(handle, "curl_free", lib.free) &&
                     BindSymbol(handle, "curl_slist_append", lib.slist_append) &&
                     BindSymbol(handle, "curl_slist_free_all", lib.slist_free_all) &&
                     BindSymbol(handle, "curl_url", lib.url) &&
                     BindSymbol(handle, "curl_url_cleanup", lib.url_cleanup) &&
                     BindSymbol(handle, "curl_url_get", lib.url_get) &&
                     BindSymbol(handle, "curl_url_set", lib.url_set);
  // The library stays loaded for the rest of the process either way: a
  // partly bound table is never used, and unloading buys nothing.
  if (!bound || lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
  return lib;
}

}  // namespace

base::Result<const Library*> Load() {
  static std::once_flag once;
  static std::optional<Library> library;
  // call_once makes concurrent first calls share one Open. A failed Open is kept, so later calls
  // fail too without trying again.
  std::call_once(once, [] { library = Open(); });
  if (!library) return base::Fail("HTTPS client library is unavailable");
  return &*library;
}

std::string UrlPart(const Library& lib, CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // An error, or a part libcurl reports as absent, gives an empty string. The text libcurl
  // allocated is released with its own free.
  if (lib.url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  lib.free(value);
  return out;
}

// Callbacks handed to libcurl are plain functions with no C linkage of their
// own: a C name would be one global symbol shared with every libcurl user.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // body never exceeds limit + 1, so room is at least 1. Example: with limit 10, a body of 8 bytes
  // and a chunk of 5, 3 bytes are kept and the size becomes 11. Returning 0 instead of 5 then
  // makes libcurl abort with a write error.
  const size_t room = t->limit + 1 - t->body.size();
  t->body.append(data, std::min(n, room));
  if (t->body.size() > t->limit) {
    t->too_large = true;
    return 0;  // one byte past the limit is proof enough
  }
  return n;
}

int StopWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

long BoundMillis(const base::Context& ctx, std::chrono::milliseconds bound) {
  long ms = static_cast<long>(bound.count());
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - base::Context::Clock::now())
                          .count();
    ms = std::min(ms, static_cast<long>(left));
  }
  // Example: a bound of 30000 with 5000 ms left gives 5000. A passed deadline makes left negative
  // and the result 1, since 0 would mean no timeout to libcurl.
  return std::max(1L, ms);
}

namespace {

// The system's CA bundle as OpenSSL locates it.
std::string SystemBundle() {
  std::ifstream in(X509_get_default_cert_file(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Empty when the file cannot be opened.
  return in ? text.str() : std::string();
}

}  // namespace

bool ConfigureStrict(const Library& lib, CURL* c, const char* protocols, long timeout_ms,
                     const std::string& ca_pem, Transfer& transfer) {
  // The chain stops at the first option libcurl refuses. NOSIGNAL keeps timeouts from using
  // signals, and NOPROGRESS 0 is what makes libcurl call StopWhenDone.
  bool ok = lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenDone) == CURLE_OK &&
            lib.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (ok && !ca_pem.empty()) {
    // A blob takes the place of libcurl's CA bundle, so it carries the
    // system bundle too (nothing when it is unreadable); libcurl copies it.
    std::string pool = SystemBundle();
    // The newline keeps the last certificate of the system bundle from running into the first one
    // of ca_pem.
    if (!pool.empty() && pool.back() != '\n') pool += '\n';
    pool += ca_pem;
    // CURL_BLOB_COPY lets pool be freed when this function returns.
    curl_blob blob{pool.data(), pool.size(), CURL_BLOB_COPY};
    ok = lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  return ok;
}

}  // namespace krv::curl
