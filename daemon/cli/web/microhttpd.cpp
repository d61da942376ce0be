/*
 * Opens an HTTP server library at run time and fills a table of function pointers from it.
 * loadMicroHttpd returns the table when every call was found, otherwise an error; microHttpd keeps
 * one such result in a function static and hands out a pointer into it.
 */
#include "cli/web/microhttpd.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <type_traits>

namespace tq::web {
namespace {

std::string loadError(std::string_view why) {
  return fmt::format("cannot load the HTTP server library: {}", why);
}

}  // namespace

Result<MicroHttpd> loadMicroHttpd(const char* soname) {
  // Never closed: the handle lives as long as the process.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(loadError(dlerror()));
  MicroHttpd m{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    // fn is a reference to a table field, so its declared type, with the reference removed, is the
    // pointer type to cast to.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn && missing.empty()) missing = name;
  };
  bind(m.start_daemon, "MHD_start_daemon");
  bind(m.stop_daemon, "MHD_stop_daemon");
  bind(m.lookup_connection_value, "MHD_lookup_connection_value");
  bind(m.create_response_from_buffer, "MHD_create_response_from_buffer");
  bind(m.create_response_from_callback, "MHD_create_response_from_callback");
  bind(m.add_response_header, "MHD_add_response_header");
  bind(m.queue_response, "MHD_queue_response");
  bind(m.destroy_response, "MHD_destroy_response");
  if (!missing.empty()) {
    dlclose(lib);
    return fail(loadError(fmt::format("{} has no {}", soname, missing)));
  }
  return m;
}

Result<const MicroHttpd*> microHttpd() {
  static const Result<MicroHttpd> loaded = loadMicroHttpd("libmicrohttpd.so.12");
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace tq::web
