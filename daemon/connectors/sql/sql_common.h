// Database handles for the SQL sources and actions, one per database for the
// life of their owner (the SQL connector).
//
// SqlHandles keys its caches by the connection text: the path for
// "sqlite", "USER:PASSWORD@tcp(ADDRESS)/DATABASE" for "mysql". The text
// holds the password, so it is only ever used as a key, never logged or
// shown. Entries are added on first use; creating a handle does not connect,
// so connection and login errors show up at the first statement, and an
// error leaves the handle in place for the next use to try again. MariaDB
// handles are never removed. At most kMaxSqliteHandles SQLite handles are
// kept (paths may come from outside values): past that the least recently
// used one leaves the cache; runs still using it keep it open until they
// are done, and the next use of its path opens a new handle.
//
// SQLite (libsqlite3): the file is opened for reading and writing and
// created when missing; the path may be a file: URI. Each handle holds one
// connection, opened on first use (a failed open is tried again next time)
// and used by one statement at a time: SQLite writes one at a time anyway,
// and ":memory:" or file:...?mode=memory databases stay one database. It
// waits up to 5 s for a lock held by another process.
//
// MariaDB / MySQL (libmariadb, loaded on first use, text protocol): ADDRESS is "host" or
// "host:port" (port 3306 when none is given; "[v6-address]:port" for IPv6),
// always reached over TCP (also for "localhost"), with the character set
// utf8mb4. Each handle is a pool: a statement takes an idle connection or
// opens a new one, and gives it back afterwards (two idle connections are
// kept, more are closed). A connection that sat idle for more than 30 s is
// pinged before use and replaced when the server dropped it; one that
// failed with a client-side error (lost connection and the like) is closed.
// One statement per call: multiple statements separated by ";" are not
// enabled.
//
// Row values:
//   SQLite integer -> 64-bit signed integer; real -> 64-bit float;
//   text -> text; blob -> text (the bytes as they are); NULL -> null.
//   MariaDB: every value as the server's text; NULL -> null.
// DATE, DATETIME and TIMESTAMP columns are not turned into date-time values:
// SQLite gives them in their stored form (an integer, a float or a text, as
// written), MariaDB in the server's text form ("2026-12-15 10:00:00"). Flows
// that need a date parse the text with a date transformation.
//
// Errors are the database layer's texts: SQLite's message ("no such table:
// t"), MariaDB's "Error NUMBER (SQLSTATE): message". A statement that holds a
// NUL byte anywhere is refused before it reaches the database ("SQL statement
// contains a NUL byte"): the database would read it only up to the NUL, or
// not as written.
//
// Thread-safety: every function and handle may be used from any number of
// threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

inline constexpr size_t kMaxSqliteHandles = 32;

class SqlHandle {
 public:
  virtual ~SqlHandle() = default;
  // Executes `statement` without parameters (SQLite: every statement in the
  // text, in order; rows a statement gives are read and dropped).
  virtual Status exec(std::string_view statement) = 0;
  // The first row of `query` as column name -> value (a later column wins
  // over an earlier one of the same name); nullopt when there is none.
  // Further rows are not read.
  virtual Result<std::optional<VarMap>> queryFirstRow(std::string_view query) = 0;
};

// The handles of one owner. Safe from any number of threads.
class SqlHandles {
 public:
  SqlHandles();
  ~SqlHandles();
  SqlHandles(const SqlHandles&) = delete;
  SqlHandles& operator=(const SqlHandles&) = delete;

  // The handle for a database; "sqlite" uses `path`, "mysql" `address`,
  // `username`, `password` and `database`. Errors: "unsupported sql type:
  // %s", or an invalid port in `address` ("invalid port in address %q").
  Result<std::shared_ptr<SqlHandle>> get(std::string_view type, const std::string& address,
                                         const std::string& username, const std::string& password,
                                         const std::string& path, const std::string& database);

 private:
  struct Caches;
  std::unique_ptr<Caches> caches_;
};

}  // namespace tq
