// SQL databases as data sources ("sqlite" and "mysql" sources, fetchSQL) and
// as actions ("sqlite_query" and "mysql_query"). Handles come from the
// connector's SqlHandles (connectors/sql/sql_common.h); row values and errors
// are described there.
//
// A source runs its `query` as configured (its fields are not expanded) and
// gives the first row. An action expands its fields against its parameters;
// the statement goes through expandSqlStatement (shaping/sql_quote.h), so
// values placed into it arrive as literals and cannot change what it does.
//
// Thread-safety: any number of fetches and actions may run at once.
#pragma once

#include <string>

#include "config/records.h"
#include "connectors/sql/sql_common.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

// The first row of the source's `query` on the database of its `type`
// ("sqlite": `path`; "mysql": `address`, `username`, `password`,
// `database`), with a handle of `handles`. Errors: those of SqlHandles::get
// and of the database, and "no rows found in %s" (the type). `runId` is not
// used.
Result<VarMap> fetchSQL(SqlHandles& handles, const std::string& runId, const DataSource& source);

// "sqlite_query": the database is `path` (or `address` when `path` expands to
// empty), the statement `query` (or `payload` when `query` expands to empty).
// The configured path may be anything; a placeholder in it may not make it
// absolute, add a ".." segment, or add URI syntax to a file: URI (the action
// fails with "database path %q: a placeholder made it absolute" and the
// like). Errors: those, "missing params", or the database's error.
Status Action_sqlite_query(SqlHandles& handles, const CallContext& call, const Action& action,
                           const VarMap& params);

// "mysql_query": `address`, `username`, `password`, `database` and `query`;
// `address`, `database` and `query` must not expand to empty. Errors:
// "missing params", or the database's error.
Status Action_mysql_query(SqlHandles& handles, const CallContext& call, const Action& action,
                          const VarMap& params);

// The SQL connector: "sqlite" and "mysql" fetchers, "sqlite_query" and
// "mysql_query" actions, and the database handles they share.
class SqlConnector final : public Connector {
 public:
  void install(Registry& registry) override;

 private:
  SqlHandles handles_;
};

}  // namespace tq
