#pragma once

// libcurl, loaded when the first HTTPS request is made rather than at every
// start: krv starts for every command, and only the release lookup speaks
// HTTPS, so the library and its dependencies are mapped only for that command.

#include <curl/curl.h>

#include "base/error.h"

namespace krv::pi {

// The libcurl entry points this module uses.
struct CurlLibrary {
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
base::Result<const CurlLibrary*> LoadCurl();

}  // namespace krv::pi
