#include "connectors/sql/sql_source.h"

#include "shaping/quoting.h"
#include "connectors/sql/sql_common.h"
#include "core/log.h"
#include "shaping/template.h"

namespace tq {

Result<VarMap> fetchSQL(const std::string& /*runId*/, const DataSource& source) {
  auto handle = getSQLConnection(source.Type, source.Address, source.Username, source.Password,
                                 source.Path, source.Database);
  if (!handle) return std::unexpected(handle.error());
  auto row = (*handle)->queryFirstRow(source.Query);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(fmt::format("no rows found in {}", source.Type));
  return std::move(**row);
}

namespace {

// Runs `statement` on the handle for `type`, with the log lines of `name`.
Status runStatement(const std::string& runId, std::string_view name, std::string_view type,
                    const std::string& address, const std::string& username,
                    const std::string& password, const std::string& path,
                    const std::string& database, const std::string& statement) {
  auto handle = getSQLConnection(type, address, username, password, path, database);
  if (!handle) {
    logf("[{}] {} - connect error: {}", runId, name, handle.error().message);
    return std::unexpected(handle.error());
  }
  if (auto st = (*handle)->exec(statement); !st) {
    logf("[{}] {} - exec error: {} | Query: {}", runId, name, st.error().message, statement);
    return st;
  }
  logf("[{}] {} - success", runId, name);
  return {};
}

Status missingParams(const std::string& runId, std::string_view name) {
  logf("[{}] {} - {}", runId, name, "missing params");
  return fail("missing params");
}

}  // namespace

Status Action_sqlite_query(const CallContext& call, const Action& action, const VarMap& params) {
  const std::string& runId = call.runId;
  constexpr std::string_view kName = "Action_sqlite_query";
  std::string path = expandByTemplate(action.Path, params);
  if (path.empty()) path = expandByTemplate(action.Address, params);
  std::string statement = expandSqlStatement(action.Query, params, SqlDialect::SQLite);
  if (statement.empty()) statement = expandSqlStatement(action.Payload, params, SqlDialect::SQLite);
  if (path.empty() || statement.empty()) return missingParams(runId, kName);
  return runStatement(runId, kName, "sqlite", "", "", "", path, "", statement);
}

Status Action_mysql_query(const CallContext& call, const Action& action, const VarMap& params) {
  const std::string& runId = call.runId;
  constexpr std::string_view kName = "Action_mysql_query";
  const std::string address = expandByTemplate(action.Address, params);
  const std::string username = expandByTemplate(action.Username, params);
  const std::string password = expandByTemplate(action.Password, params);
  const std::string database = expandByTemplate(action.Database, params);
  const std::string statement = expandSqlStatement(action.Query, params, SqlDialect::MariaDB);
  if (database.empty() || statement.empty() || address.empty()) return missingParams(runId, kName);
  return runStatement(runId, kName, "mysql", address, username, password, "", database, statement);
}

void SqlConnector::install(Registry& registry) {
  for (const char* type : {"sqlite", "mysql"}) {
    registry.addFetcher(type, [](const CallContext& call, const DataSource& source,
                                 const VarMap&) { return fetchSQL(call.runId, source); });
  }
  registry.addAction("sqlite_query", Action_sqlite_query);
  registry.addAction("mysql_query", Action_mysql_query);
}

}  // namespace tq
