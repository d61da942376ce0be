#include "connectors/sql/mariadb_client.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace tq {
namespace {

std::string loadError(std::string_view why) {
  return fmt::format("cannot load the MariaDB client library: {}", why);
}

}  // namespace

Result<MariaDbClient> loadMariaDbClient(const char* soname) {
  // Never closed: handles live as long as the process.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(loadError(dlerror()));
  MariaDbClient c{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn && missing.empty()) missing = name;
  };
  bind(c.close, "mysql_close");
  bind(c.errnum, "mysql_errno");
  bind(c.error, "mysql_error");
  bind(c.fetch_fields, "mysql_fetch_fields");
  bind(c.fetch_lengths, "mysql_fetch_lengths");
  bind(c.fetch_row, "mysql_fetch_row");
  bind(c.field_count, "mysql_field_count");
  bind(c.free_result, "mysql_free_result");
  bind(c.init, "mysql_init");
  bind(c.next_result, "mysql_next_result");
  bind(c.num_fields, "mysql_num_fields");
  bind(c.optionsv, "mysql_optionsv");
  bind(c.ping, "mysql_ping");
  bind(c.real_connect, "mysql_real_connect");
  bind(c.real_query, "mysql_real_query");
  bind(c.sqlstate, "mysql_sqlstate");
  bind(c.use_result, "mysql_use_result");
  decltype(&::mysql_server_init) libraryInit = nullptr;
  bind(libraryInit, "mysql_server_init");
  if (!missing.empty()) {
    dlclose(lib);
    return fail(loadError(fmt::format("{} has no {}", soname, missing)));
  }
  if (libraryInit(0, nullptr, nullptr) != 0) {
    return fail(loadError("the library failed to initialise"));
  }
  return c;
}

Result<const MariaDbClient*> mariaDbClient() {
  // Loaded once, by whichever thread asks first; the others wait for it.
  static const Result<MariaDbClient> loaded = loadMariaDbClient("libmariadb.so.3");
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace tq
