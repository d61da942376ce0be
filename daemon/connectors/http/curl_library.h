// libcurl, loaded on first use (see connectors/lazy_library.h).
//
// The first HTTP request, or the first URL checked, loads the library and
// runs curl_global_init; a daemon whose configuration makes no HTTP request
// never maps it (nor the TLS stack it brings).
#pragma once

#include <curl/curl.h>

#include "core/error.h"

namespace tq {

struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library, loaded and set up on the first call. A failure is kept:
// "cannot load libcurl (libcurl3-gnutls): REASON".
Result<const CurlLibrary*> curlLibrary();

// Loads the library from `soname` into a fresh table and runs its global
// set-up (for tests).
Result<CurlLibrary> loadCurlLibrary(const char* soname);

}  // namespace tq
