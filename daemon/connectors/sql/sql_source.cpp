/*
 * Turns SQL sources and actions into calls on database handles. A source passes its query on as
 * configured and gets the first row back as variables; an action first expands its fields against
 * the parameters and then executes the resulting statement. Both ask SqlHandles for the handle and
 * make one call on it. The actions expand and check everything before they ask for a handle, so a
 * refused path or statement never reaches a database. The connector registers these functions and
 * lends them its handles.
 */
#include "connectors/sql/sql_source.h"

#include <algorithm>
#include <vector>

#include "connectors/sql/sql_common.h"
#include "core/log.h"
#include "core/text.h"
#include "shaping/sql_quote.h"
#include "shaping/template.h"

namespace tq {

Result<VarMap> fetchSQL(SqlHandles& handles, const std::string& /*runId*/,
                        const DataSource& source) {
  auto handle = handles.get(source.Type, source.Address, source.Username, source.Password,
                            source.Path, source.Database);
  if (!handle) return std::unexpected(handle.error());
  auto row = (*handle)->queryFirstRow(source.Query);
  if (!row) return std::unexpected(row.error());
  // The outer result tells whether the query ran, the inner optional whether it gave a row. A
  // query without rows is an error here, not an empty map: for type "sqlite" the text is "no rows
  // found in sqlite".
  if (!*row) return fail(fmt::format("no rows found in {}", source.Type));
  // The first * opens the result, the second the optional; the map is then moved out, as `row`
  // ends here anyway.
  return std::move(**row);
}

namespace {

// Runs `statement` on the handle for `type`, with the log lines of `name`.
Status runStatement(SqlHandles& handles, const std::string& runId, std::string_view name,
                    std::string_view type, const std::string& address, const std::string& username,
                    const std::string& password, const std::string& path,
                    const std::string& database, const std::string& statement) {
  auto handle = handles.get(type, address, username, password, path, database);
  if (!handle) {
    // Asking for a handle does not connect, so this branch sees an unsupported type or an invalid
    // port. An unreachable server or a refused login is logged as an exec error below.
    logf("[{}] {} - connect error: {}", runId, name, handle.error().message);
    return std::unexpected(handle.error());
  }
  if (auto st = (*handle)->exec(statement); !st) {
    // The statement is logged after expansion, so the values placed into it appear in the log.
    logf("[{}] {} - exec error: {} | Query: {}", runId, name, st.error().message, statement);
    return st;
  }
  logf("[{}] {} - success", runId, name);
  return {};
}

// The database path of an action expanded against `params`. The device
// owner wrote the configured text, but placeholders bring values from
// outside: they may not make the path absolute, put a ".." segment into it,
// or (in a file: URI) add an authority, a query, a fragment or %-escapes.
Result<std::string> expandDatabasePath(const std::string& text, const VarMap& params) {
  std::vector<bool> fromValue;  // per byte of the result: a placeholder wrote it
  const VarMap* maps[] = {&params};
  // The callback appends each rendering itself. When it is called, `out` ends with the configured
  // text before the placeholder, so the first resize marks that text false and the second marks
  // the rendering true. For "data/{{v}}.db" with v = "ab", bytes 0 to 4 are false and 5 to 6 true.
  std::string path =
      expandByTemplate(text, maps, [&](std::string& out, size_t, std::string_view r, bool) {
        fromValue.resize(out.size(), false);
        out += r;
        fromValue.resize(out.size(), true);
      });
  // Covers the configured text behind the last placeholder, so that `fromValue` has one entry for
  // each byte of `path` and both can use the same index.
  fromValue.resize(path.size(), false);
  // True when a placeholder wrote at least one byte of [begin, end); false for an empty range.
  auto anyFromValue = [&](size_t begin, size_t end) {
    return std::any_of(fromValue.begin() + static_cast<std::ptrdiff_t>(begin),
                       fromValue.begin() + static_cast<std::ptrdiff_t>(end),
                       [](bool b) { return b; });
  };
  auto refuse = [&](std::string_view why) {
    return fail(fmt::format("database path {}: {}", quote(path), why));
  };

  size_t start = 0;  // where the file path begins
  if (path.starts_with("file:")) {
    // One byte of the scheme coming from a value is enough to refuse, since the rest would then be
    // read by URI rules.
    if (anyFromValue(0, 5)) return refuse("a placeholder made it a URI");
    start = 5;
    if (path.compare(start, 2, "//") == 0) {
      size_t slash = path.find('/', start + 2);
      if (slash == std::string::npos) slash = path.size();
      if (anyFromValue(start, slash)) return refuse("a placeholder is part of the URI authority");
      start = slash;
    }
    // The owner may configure these characters, for example to set a mode; only bytes from values
    // are refused. A "%" counts because "%2e%2e" would pass the segment check below and be decoded
    // to ".." later.
    for (size_t i = start; i < path.size(); ++i) {
      if (fromValue[i] && (path[i] == '?' || path[i] == '#' || path[i] == '%')) {
        return refuse("a placeholder added URI syntax ('?', '#' or '%')");
      }
    }
  }
  // The size test comes first because an empty path or a bare "file:" has no byte at `start`. A
  // leading slash written by the owner passes.
  if (start < path.size() && path[start] == '/' && fromValue[start]) {
    return refuse("a placeholder made it absolute");
  }
  // Visits the segments between slashes. The last one ends at path.size(), which sets `begin` one
  // past the size and ends the loop.
  for (size_t begin = start; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    // A single dot from a value is enough: ".{{v}}" with v = "." is refused. In "sub/../{{v}}" the
    // owner wrote both dots, so it passes, and so does a longer name such as "..x".
    if (std::string_view(path).substr(begin, end - begin) == ".." && anyFromValue(begin, end)) {
      return refuse("a placeholder added a \"..\" segment");
    }
    begin = end + 1;
  }
  return path;
}

// A statement that cannot be expanded is not run at all.
Status refused(const std::string& runId, std::string_view name, const Error& error) {
  logf("[{}] {} - {}", runId, name, error.message);
  return std::unexpected(error);
}

Status missingParams(const std::string& runId, std::string_view name) {
  logf("[{}] {} - {}", runId, name, "missing params");
  return fail("missing params");
}

}  // namespace

Status Action_sqlite_query(SqlHandles& handles, const CallContext& call, const Action& action,
                           const VarMap& params) {
  const std::string& runId = call.runId;
  constexpr std::string_view kName = "Action_sqlite_query";
  auto path = expandDatabasePath(action.Path, params);
  // `address` is tried only when `path` expanded without an error to nothing. A refused path ends
  // the action, and `address` goes through the same checks.
  if (path && path->empty()) path = expandDatabasePath(action.Address, params);
  if (!path) {
    logf("[{}] {} - {}", runId, kName, path.error().message);
    return std::unexpected(path.error());
  }
  auto statement = expandSqlStatement(action.Query, params, SqlDialect::SQLite);
  // The same rule for the statement: `payload` replaces an empty query, not a refused one.
  if (statement && statement->empty()) {
    statement = expandSqlStatement(action.Payload, params, SqlDialect::SQLite);
  }
  if (!statement) return refused(runId, kName, statement.error());
  // An empty path has to stop here: SQLite itself takes an empty name for a temporary database, so
  // the statement could succeed without lasting effect.
  if (path->empty() || statement->empty()) return missingParams(runId, kName);
  return runStatement(handles, runId, kName, "sqlite", "", "", "", *path, "", *statement);
}

Status Action_mysql_query(SqlHandles& handles, const CallContext& call, const Action& action,
                          const VarMap& params) {
  const std::string& runId = call.runId;
  constexpr std::string_view kName = "Action_mysql_query";
  // The connection fields are expanded as plain text because they do not become part of the SQL;
  // the query alone needs quoting.
  const std::string address = expandByTemplate(action.Address, params);
  const std::string username = expandByTemplate(action.Username, params);
  const std::string password = expandByTemplate(action.Password, params);
  const std::string database = expandByTemplate(action.Database, params);
  const auto statement = expandSqlStatement(action.Query, params, SqlDialect::MariaDB);
  if (!statement) return refused(runId, kName, statement.error());
  // An empty username or password is let through; whether such a login is accepted is for the
  // server to say.
  if (database.empty() || statement->empty() || address.empty()) {
    return missingParams(runId, kName);
  }
  return runStatement(handles, runId, kName, "mysql", address, username, password, "", database,
                      *statement);
}

namespace {

// These tables exist for the whole run of the program, so a description that refers to them stays
// valid after install returns.
constexpr FieldInfo kSqliteSourceFields[] = {
    {"path", "the database file (or a file: URI), created when missing", true},
    {"query", "the query whose first row becomes the variables", true},
};
constexpr FieldInfo kMysqlSourceFields[] = {
    {"address", "the server, host or host:port (port 3306 when none)", true},
    {"username", "the user to log in as"},
    {"password", "the user's password"},
    {"database", "the database to use", true},
    {"query", "the query whose first row becomes the variables (values as text)", true},
};
constexpr FieldInfo kSqliteActionFields[] = {
    {"path", "the database file (or a file: URI)", true, true},
    {"address", "the database file when path expands to nothing", false, true},
    {"query", "the statement to execute", true, true},
    {"payload", "the statement when query expands to nothing", false, true},
};
constexpr FieldInfo kMysqlActionFields[] = {
    {"address", "the server, host or host:port (port 3306 when none)", true, true},
    {"username", "the user to log in as", false, true},
    {"password", "the user's password", false, true},
    {"database", "the database to use", true, true},
    {"query", "the statement to execute", true, true},
};

}  // namespace

void SqlConnector::install(Registry& registry) {
  // The names given to describe must match those given to addFetcher and addAction below.
  registry.describe({.name = "sqlite",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .description = "reads the first row of a query on an SQLite database file",
                     .fields = kSqliteSourceFields});
  registry.describe({.name = "mysql",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .description = "reads the first row of a query on a MySQL server",
                     .fields = kMysqlSourceFields});
  registry.describe({.name = "sqlite_query",
                     .kind = TypeKind::Action,
                     .description = "executes a statement on an SQLite database file",
                     .fields = kSqliteActionFields});
  registry.describe({.name = "mysql_query",
                     .kind = TypeKind::Action,
                     .description = "executes a statement on a MySQL server",
                     .fields = kMysqlActionFields});
  for (const char* type : {"sqlite", "mysql"}) {
    // The lambdas hold a pointer to the connector for its handles, so it must live as long as they
    // can be called. One lambda serves both source types, because fetchSQL picks the database from
    // source.Type.
    registry.addFetcher(type,
                        [this](const CallContext& call, const DataSource& source, const VarMap&) {
                          return fetchSQL(handles_, call.runId, source);
                        });
  }
  registry.addAction("sqlite_query",
                     [this](const CallContext& call, const Action& action, const VarMap& params) {
                       return Action_sqlite_query(handles_, call, action, params);
                     });
  registry.addAction("mysql_query",
                     [this](const CallContext& call, const Action& action, const VarMap& params) {
                       return Action_mysql_query(handles_, call, action, params);
                     });
}

}  // namespace tq
