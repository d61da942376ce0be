/*
 * Fills a table of function pointers from the MariaDB client library at run time and initialises
 * the library before anyone gets the table. mariaDbClient() hands out one shared table, while
 * loadMariaDbClient() does the loading for it and can be given another library name.
 */
#include "connectors/sql/mariadb_client.h"

#include "connectors/lazy_library.h"

namespace tq {
Result<MariaDbClient> loadMariaDbClient(const char* soname) {
  // The initialiser is needed once, right here, so it is bound to a local and kept out of the
  // table. mysql.h defines mysql_library_init as a macro for this name, which is the one the
  // library exports.
  decltype(&::mysql_server_init) libraryInit = nullptr;
  auto client = openLibrary<MariaDbClient>(soname, "the MariaDB client library",
                                           [&](SymbolBinder& bind, MariaDbClient& c) {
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
                                             bind(libraryInit, "mysql_server_init");
                                           });
  // The order matters: after a failed load libraryInit may still be null, so it is called only
  // once `client` holds a table.
  if (client && libraryInit(0, nullptr, nullptr) != 0) {
    return fail("cannot load the MariaDB client library: the library failed to initialise");
  }
  return client;
}

Result<const MariaDbClient*> mariaDbClient() {
  // Initialising a function-local static is thread-safe, so callers that arrive together share one
  // LazyLibrary.
  static LazyLibrary<MariaDbClient> library("libmariadb.so.3", loadMariaDbClient);
  return library.get();
}

}  // namespace tq
