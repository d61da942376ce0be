/*
 * Fills a table of libcurl function pointers from a shared object at run time and sets libcurl up
 * once the symbols are bound. curlLibrary() hands out one table for the process, built on the
 * first call through loadCurlLibrary(), which opens the library, binds the symbols and then runs
 * the global set-up. Callers reach libcurl only through the table.
 */
#include "connectors/http/curl_library.h"

#include "connectors/lazy_library.h"

namespace tq {
namespace {

constexpr std::string_view kName = "libcurl";
constexpr std::string_view kPackage = "libcurl3-gnutls";

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const char* soname) {
  // Kept out of CurlLibrary because the set-up below is its one use; code holding the table cannot
  // run it again.
  decltype(&::curl_global_init) globalInit = nullptr;
  auto table =
      openLibrary<CurlLibrary>(soname, kName, kPackage, [&](SymbolBinder& bind, CurlLibrary& c) {
        bind(c.easy_cleanup, "curl_easy_cleanup");
        bind(c.easy_getinfo, "curl_easy_getinfo");
        bind(c.easy_init, "curl_easy_init");
        bind(c.easy_reset, "curl_easy_reset");
        bind(c.easy_setopt, "curl_easy_setopt");
        bind(c.easy_strerror, "curl_easy_strerror");
        bind(c.free, "curl_free");
        bind(c.multi_add_handle, "curl_multi_add_handle");
        bind(c.multi_cleanup, "curl_multi_cleanup");
        bind(c.multi_info_read, "curl_multi_info_read");
        bind(c.multi_init, "curl_multi_init");
        bind(c.multi_perform, "curl_multi_perform");
        bind(c.multi_poll, "curl_multi_poll");
        bind(c.multi_remove_handle, "curl_multi_remove_handle");
        bind(c.multi_strerror, "curl_multi_strerror");
        bind(c.multi_wakeup, "curl_multi_wakeup");
        bind(c.slist_append, "curl_slist_append");
        bind(c.slist_free_all, "curl_slist_free_all");
        bind(c.url, "curl_url");
        bind(c.url_cleanup, "curl_url_cleanup");
        bind(c.url_get, "curl_url_get");
        bind(c.url_set, "curl_url_set");
        bind(c.url_strerror, "curl_url_strerror");
        bind(globalInit, "curl_global_init");
      });
  // This test comes before the call below because globalInit may still be null when opening
  // failed.
  if (!table) return table;
  // Runs once per process (the caller's once), before any handle exists;
  // never undone: the library stays loaded.
  if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(libraryLoadError(
        kName, kPackage, fmt::format("curl_global_init failed: {}", table->easy_strerror(rc))));
  }
  return table;
}

Result<const CurlLibrary*> curlLibrary() {
  // The function-local static is built by the first caller, and C++ makes callers arriving
  // meanwhile wait for it.
  static LazyLibrary<CurlLibrary> library("libcurl-gnutls.so.4", loadCurlLibrary);
  return library.get();
}

}  // namespace tq
