/*
 * Runs SQL text against SQLite files and MariaDB servers behind one interface, SqlHandle.
 * SqlHandles::get picks the handle: SQLite handles come from a bounded cache ordered by use,
 * MariaDB handles from a map keyed by the connection settings. Neither kind connects when it is
 * made; the first statement does that. An SQLite handle has one connection and runs its statements
 * one at a time under a mutex, while a MariaDB handle takes a connection from a small pool for
 * each call, so calls can overlap. Both refuse text with a NUL byte before anything else.
 */
#include "connectors/sql/sql_common.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "connectors/sql/mariadb_client.h"
#include "core/text.h"

namespace tq {

namespace {

// A NUL byte ends the statement text early for the database layer (SQLite
// stops reading there; in a comment it hides what follows), so the statement
// would not be the one that was checked and logged.
Status refuseNul(std::string_view statement) {
  if (statement.find('\0') != std::string_view::npos) {
    return fail("SQL statement contains a NUL byte");
  }
  return {};
}

// ---------------------------------------------------------------------------
// SQLite

struct StatementCloser {
  // Lets Statement finalize itself on every return path; finalizing a null statement does nothing.
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Value sqliteColumn(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::int64(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // Text first, then the length (the documented order for blobs too).
      const void* bytes = sqlite3_column_type(st, i) == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(st, i))
                              : sqlite3_column_blob(st, i);
      // The length comes from SQLite and not from a terminator, so values with NUL bytes stay
      // whole. A zero-length blob has a null pointer, which gives an empty string.
      int n = sqlite3_column_bytes(st, i);
      return Value(
          std::string(static_cast<const char*>(bytes), bytes ? static_cast<size_t>(n) : 0));
    }
    // What remains is SQL NULL, returned as a default-constructed Value.
    default:
      return Value();
  }
}

class SqliteHandle final : public SqlHandle {
 public:
  // The library's message, with the database file named when the file
  // itself failed (full disk, read-only, unreadable): the statement is not
  // at fault then, and the message alone does not say which file.
  std::string errorText(sqlite3* db) const {
    std::string message = sqlite3_errmsg(db);
    // An extended result code keeps its primary code in the low byte. SQLITE_IOERR_READ is 266,
    // and 266 & 0xff is 10, SQLITE_IOERR, so the variants of an error are matched as well.
    switch (sqlite3_errcode(db) & 0xff) {
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_PERM:
        return fmt::format("{}: {}", path_, message);
      default:
        return message;
    }
  }

  explicit SqliteHandle(std::string path) : path_(std::move(path)) {}
  ~SqliteHandle() override {
    if (db_) sqlite3_close_v2(db_);
  }

  // Runs each statement in the text in turn. It stops at the first failure, and what earlier
  // statements have already committed stays in place. The mutex is held throughout, so another
  // call on this handle cannot come in between.
  Status exec(std::string_view sql) override {
    if (auto st = refuseNul(sql); !st) return st;
    std::lock_guard lock(mu_);
    auto db = open();
    if (!db) return std::unexpected(db.error());
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(*db, tail, static_cast<int>(end - tail), &raw, &next) != SQLITE_OK) {
        return fail(errorText(*db));
      }
      Statement st(raw);
      if (st) {  // null for a piece of only blanks or comments
        int rc;
        // Rows are stepped over and dropped; a statement has finished its work only when SQLite
        // reports SQLITE_DONE.
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail(errorText(*db));
      }
      // `next` points just past the statement that was compiled. Stopping when it has not moved
      // forward keeps the loop from running for ever.
      if (!next || next <= tail) break;
      tail = next;
    }
    return {};
  }

  // Compiles only the first statement of the text and steps it once, so later rows are not
  // fetched. An empty optional means that it gave no row, or that the text was only blanks or
  // comments; that is not an error.
  Result<std::optional<VarMap>> queryFirstRow(std::string_view query) override {
    if (auto st = refuseNul(query); !st) return std::unexpected(st.error());
    std::lock_guard lock(mu_);
    auto db = open();
    if (!db) return std::unexpected(db.error());
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(*db, query.data(), static_cast<int>(query.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return fail(errorText(*db));
    }
    Statement st(raw);
    if (!st) return std::optional<VarMap>();
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return std::optional<VarMap>();
    if (rc != SQLITE_ROW) return fail(errorText(*db));
    VarMap row;
    for (int i = 0, n = sqlite3_column_count(st.get()); i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      // When two columns share a name, the later one wins.
      row.insert_or_assign(name ? name : "", sqliteColumn(st.get(), i));
    }
    return std::optional<VarMap>(std::move(row));
  }

 private:
  // The connection, opened on first use. Requires mu_.
  Result<sqlite3*> open() {
    if (db_) return db_;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually provides a handle even when opening fails. The message has to be read from
      // it before it is closed; without a handle, only the code's general text is available.
      // Closing null is harmless. db_ stays null, so the next call tries to open again.
      std::string message = path_ + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return fail(message);
    }
    // Waits up to five seconds for a lock held by another connection before reporting that the
    // database is busy.
    sqlite3_busy_timeout(db, 5000);
    db_ = db;
    return db_;
  }

  const std::string path_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// MariaDB

constexpr auto kPingAfterIdle = std::chrono::seconds(30);
// Limits the idle connections kept per handle, not those in use: when five calls overlap there are
// five connections, and the ones released once two are idle get closed.
constexpr size_t kMaxIdle = 2;

struct ServerAddress {
  std::string host;
  unsigned port = 3306;
};

// Splits "host:port", "[v6]:port" or a bare host. "[::1]:3307" gives host ::1 and port 3307,
// "db.example:3307" splits at its only colon, and "::1" has more than one colon, so it is all host
// with port 3306. An empty port, as in "db.example:", also keeps the default.
Result<ServerAddress> parseAddress(const std::string& address) {
  ServerAddress a;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail(fmt::format("invalid address {}", quote(address)));
    a.host = address.substr(1, close - 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return fail(fmt::format("invalid address {}", quote(address)));
      port = std::string_view(address).substr(close + 2);
    }
  } else if (size_t colon = address.find(':');
             colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    a.host = address.substr(0, colon);
    port = std::string_view(address).substr(colon + 1);
  } else {
    a.host = address;  // no port, or a bare IPv6 address
  }
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // The whole text must be a number: "3306x" stops before the end, and 70000 is parsed but lies
    // above the port range.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || a.port > 65535) {
      return fail(fmt::format("invalid port in address {}", quote(address)));
    }
  }
  return a;
}

std::string mysqlError(const MariaDbClient& m, MYSQL* db) {
  return fmt::format("Error {} ({}): {}", m.errnum(db), m.sqlstate(db), m.error(db));
}

// Client-side errors leave the connection in an unknown state.
bool connectionBroken(const MariaDbClient& m, MYSQL* db) {
  unsigned e = m.errnum(db);
  return e >= CR_MIN_ERROR && e <= CR_MAX_ERROR;
}

// Reads and drops whatever results are still pending on the connection.
void dropResults(const MariaDbClient& m, MYSQL* db) {
  do {
    // use_result gives null for a statement without rows, so there is nothing to free then.
    // next_result returns 0 while more results follow; it ends the loop both when none are left
    // and on an error, so callers check errnum afterwards.
    if (MYSQL_RES* res = m.use_result(db)) m.free_result(res);
  } while (m.next_result(db) == 0);
}

// A handle for one server, user and database that can be used by several threads. Each call owns
// its connection from acquire() to release(), and mu_ protects just the idle list, so no lock is
// held during network traffic.
class MariaDbHandle final : public SqlHandle {
 public:
  MariaDbHandle(const MariaDbClient& client, ServerAddress address, std::string user,
                std::string password, std::string database)
      : m_(client),
        address_(std::move(address)),
        user_(std::move(user)),
        password_(std::move(password)),
        database_(std::move(database)) {}
  ~MariaDbHandle() override {
    for (Conn& c : idle_) m_.close(c.db);
  }

  Status exec(std::string_view statement) override {
    if (auto st = refuseNul(statement); !st) return st;
    auto conn = acquire();
    if (!conn) return std::unexpected(conn.error());
    MYSQL* db = conn->db;
    if (m_.real_query(db, statement.data(), statement.size()) != 0) {
      // The error text is built before release() runs, since release() may close the connection it
      // is read from.
      return release(*conn, fail(mysqlError(m_, db)));
    }
    dropResults(m_, db);
    // In a text of several statements a later one can fail after the first has succeeded; that
    // shows up only once the results have been read.
    if (m_.errnum(db) != 0) return release(*conn, fail(mysqlError(m_, db)));
    return release(*conn, Status());
  }

  Result<std::optional<VarMap>> queryFirstRow(std::string_view query) override {
    using R = Result<std::optional<VarMap>>;
    if (auto st = refuseNul(query); !st) return std::unexpected(st.error());
    auto conn = acquire();
    if (!conn) return std::unexpected(conn.error());
    MYSQL* db = conn->db;
    if (m_.real_query(db, query.data(), query.size()) != 0) {
      return release(*conn, R(fail(mysqlError(m_, db))));
    }
    MYSQL_RES* res = m_.use_result(db);
    if (!res) {
      // No result set has two meanings: if the statement should have had columns, reading the
      // result failed; with no columns it was something like an UPDATE and simply has no row.
      if (m_.field_count(db) != 0) return release(*conn, R(fail(mysqlError(m_, db))));
      dropResults(m_, db);
      return release(*conn, R(std::optional<VarMap>()));  // a statement without rows
    }
    std::optional<VarMap> row;
    const unsigned n = m_.num_fields(res);
    MYSQL_FIELD* fields = m_.fetch_fields(res);
    if (MYSQL_ROW values = m_.fetch_row(res)) {
      // The lengths belong to the row just fetched. They are needed because a value may contain
      // NUL bytes. Values arrive as text, so a number column gives a string such as "42", and a
      // null pointer stands for SQL NULL.
      unsigned long* lengths = m_.fetch_lengths(res);
      row.emplace();
      for (unsigned i = 0; i < n; ++i) {
        std::string name(fields[i].name, fields[i].name_length);
        row->insert_or_assign(std::move(name),
                              values[i] ? Value(std::string(values[i], lengths[i])) : Value());
      }
    }
    // fetch_row returns null both at the end of the rows and on a failure, and only errnum tells
    // them apart. The message is saved now because the calls that drain the connection can replace
    // it.
    bool readError = !row && m_.errnum(db) != 0;
    std::string message = readError ? mysqlError(m_, db) : "";
    m_.free_result(res);  // reads the remaining rows
    dropResults(m_, db);
    if (readError) return release(*conn, R(fail(message)));
    if (m_.errnum(db) != 0) return release(*conn, R(fail(mysqlError(m_, db))));
    return release(*conn, R(std::move(row)));
  }

 private:
  struct Conn {
    MYSQL* db = nullptr;
    std::chrono::steady_clock::time_point lastUsed;
  };

  // Takes the connection returned last and tests it with a ping if it has been idle for 30 seconds
  // or more. A dead one is closed and the next is tried; each round removes one from the list, so
  // the loop ends with a usable connection or an empty pool. The ping runs outside the lock
  // because it waits for the server.
  Result<Conn> acquire() {
    for (;;) {
      Conn c;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) break;
        c = idle_.back();
        idle_.pop_back();
      }
      if (std::chrono::steady_clock::now() - c.lastUsed < kPingAfterIdle || m_.ping(c.db) == 0) {
        return c;
      }
      m_.close(c.db);  // dropped by the server while idle
    }
    return connect();
  }

  Result<Conn> connect() {
    MYSQL* db = m_.init(nullptr);
    if (!db) return fail("mysql_init: out of memory");
    // For the host "localhost" the client library would otherwise choose the Unix socket and
    // ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    m_.optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
    m_.optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!m_.real_connect(db, address_.host.c_str(), user_.c_str(), password_.c_str(),
                         database_.empty() ? nullptr : database_.c_str(), address_.port, nullptr,
                         0)) {
      std::string message = mysqlError(m_, db);
      m_.close(db);
      return fail(message);
    }
    return Conn{db, std::chrono::steady_clock::now()};
  }

  // Gives `c` back to the pool (or closes it) and passes `r` on.
  template <typename R>
  R release(Conn& c, R r) {
    // An error reported by the server, such as bad syntax, leaves the connection fit for reuse.
    // After a client-side error its state is unknown, so it does not go back to the pool.
    if (connectionBroken(m_, c.db)) {
      m_.close(c.db);
      return r;
    }
    c.lastUsed = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return r;
      }
    }
    m_.close(c.db);
    return r;
  }

  // Held by reference, so the table must outlive the handle; SqlHandles::get passes the shared one
  // from mariaDbClient().
  const MariaDbClient& m_;
  const ServerAddress address_;
  const std::string user_;
  const std::string password_;
  const std::string database_;
  std::mutex mu_;
  std::vector<Conn> idle_;  // guarded by mu_
};

// SQLite handles, most recently used first, at most kMaxSqliteHandles. A
// handle pushed out stays open for the runs still using it (they share its
// ownership) and closes its database when the last of them lets it go.
class SqliteCache {
 public:
  std::shared_ptr<SqlHandle> get(const std::string& path) {
    // Declared before the lock so that it is destroyed after it: letting go of the last reference
    // closes a database, and other callers should not wait for that.
    std::shared_ptr<SqlHandle> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    if (auto it = index_.find(path); it != index_.end()) {
      // Moving the list node leaves its iterator valid, so index_ needs no update.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    // Creating the handle does not open the file, so a bad path is reported by the first statement
    // and not here.
    auto handle = std::make_shared<SqliteHandle>(path);
    lru_.emplace_front(path, handle);
    index_.emplace(path, lru_.begin());
    if (lru_.size() > kMaxSqliteHandles) {
      dropped = std::move(lru_.back().second);
      // The key is read from the list's last entry, so the index entry has to go before that entry
      // is popped.
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return handle;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<SqlHandle>>;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The caches

struct SqlHandles::Caches {
  SqliteCache sqlite;
  std::shared_mutex mariaDbMu;
  std::map<std::string, std::shared_ptr<SqlHandle>, std::less<>> mariaDb;  // guarded by mariaDbMu
};

SqlHandles::SqlHandles() : caches_(std::make_unique<Caches>()) {}

// Defined here because destroying the unique_ptr needs the complete Caches type.
SqlHandles::~SqlHandles() = default;

Result<std::shared_ptr<SqlHandle>> SqlHandles::get(
    std::string_view type, const std::string& address, const std::string& username,
    const std::string& password, const std::string& path, const std::string& database) {
  if (type == "sqlite") return caches_->sqlite.get(path);
  std::string key;
  if (type == "mysql") {
    // The address is used as written, so "db.example" and "db.example:3306" get separate handles
    // although they lead to the same server.
    key = fmt::format("mysql\n{}:{}@tcp({})/{}", username, password, address, database);
  } else {
    return fail(fmt::format("unsupported sql type: {}", type));
  }
  {
    // Handles that already exist are found under the shared lock, so these lookups do not block
    // one another.
    std::shared_lock lock(caches_->mariaDbMu);
    if (auto it = caches_->mariaDb.find(key); it != caches_->mariaDb.end()) return it->second;
  }
  std::unique_lock lock(caches_->mariaDbMu);
  // Another thread may have added the same handle between the two locks. Without this second look
  // the two callers would end up with different handles and separate pools.
  if (auto it = caches_->mariaDb.find(key); it != caches_->mariaDb.end()) return it->second;
  auto a = parseAddress(address);
  if (!a) return std::unexpected(a.error());
  auto client = mariaDbClient();
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<SqlHandle> handle =
      std::make_shared<MariaDbHandle>(**client, std::move(*a), username, password, database);
  // Reached only when the address is valid and the client library has loaded, so a failure leaves
  // no entry behind. Entries stay until the SqlHandles object is destroyed.
  caches_->mariaDb.emplace(std::move(key), handle);
  return handle;
}

}  // namespace tq
