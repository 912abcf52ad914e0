#pragma once

// libcurl, loaded when the first HTTPS request is made rather than at every
// start: krv starts for every command, and only a few commands speak HTTPS,
// so the library and its dependencies are mapped only for those.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace krv::curl {

// The libcurl entry points krv uses.
struct Library {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  void (*free)(void* pointer);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** out, unsigned int flags);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* text, unsigned int flags);
};

// Loads libcurl once per process (and runs its global initialisation); the
// table stays valid until the process ends. Fails with "HTTPS client library
// is unavailable" when the library or one of its entry points is missing.
base::Result<const Library*> Load();

// Owners of libcurl handles, released through the loaded table.
struct EasyDeleter {
  const Library* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct UrlDeleter {
  const Library* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};
struct SlistDeleter {
  const Library* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One part of a parsed URL, or empty when it is absent.
std::string UrlPart(const Library& lib, CURLU* url, CURLUPart part);

// A response body read up to a limit, and the context that may cancel the
// transfer. Pass it as both CURLOPT_WRITEDATA (with WriteBody) and
// CURLOPT_XFERINFODATA (with StopWhenDone, and CURLOPT_NOPROGRESS 0).
struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// Appends to the Transfer's body; one byte past its limit sets too_large and
// stops the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* transfer);
// Stops the transfer once its context is done.
int StopWhenDone(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Milliseconds left of bound, shortened by the context's deadline; at least 1.
long BoundMillis(const base::Context& ctx, std::chrono::milliseconds bound);

// Sets the options every request shares: protocols limited to protocols, no
// redirects, TLS 1.2 or newer with peer and host verification, ca_pem (when
// not empty) trusted in addition to the system roots, the time bound for the
// connection and the whole transfer, no signals, the body read into transfer
// up to its limit, and cancellation through its context. False when libcurl
// refuses an option.
bool ConfigureStrict(const Library& lib, CURL* easy, const char* protocols, long timeout_ms,
                     const std::string& ca_pem, Transfer& transfer);

}  // namespace krv::curl
