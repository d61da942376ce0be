// The MariaDB client library, loaded on first use.
//
// Most devices never talk to a MariaDB server, and the client library brings
// its TLS stack along (about 2 MB resident once loaded), so the daemon does
// not link it: the first "mysql" handle loads it and every later one shares
// it. The headers still come from the library's development package, so the
// calls keep their declared types.
#pragma once

#include <mysql.h>

#include "core/error.h"

namespace tq {

struct MariaDbClient {
  decltype(&::mysql_close) close;
  decltype(&::mysql_errno) errnum;
  decltype(&::mysql_error) error;
  decltype(&::mysql_fetch_fields) fetch_fields;
  decltype(&::mysql_fetch_lengths) fetch_lengths;
  decltype(&::mysql_fetch_row) fetch_row;
  decltype(&::mysql_field_count) field_count;
  decltype(&::mysql_free_result) free_result;
  decltype(&::mysql_init) init;
  decltype(&::mysql_next_result) next_result;
  decltype(&::mysql_num_fields) num_fields;
  decltype(&::mysql_optionsv) optionsv;
  decltype(&::mysql_ping) ping;
  decltype(&::mysql_real_connect) real_connect;
  decltype(&::mysql_real_query) real_query;
  decltype(&::mysql_sqlstate) sqlstate;
  decltype(&::mysql_use_result) use_result;
};

// The client, loaded and initialised on the first call. A failure to load is
// remembered: "cannot load the MariaDB client library: REASON".
Result<const MariaDbClient*> mariaDbClient();

// Loads the library from `soname` into a fresh client table (for tests).
Result<MariaDbClient> loadMariaDbClient(const char* soname);

}  // namespace tq
