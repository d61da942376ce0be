#include "connectors/wiring.h"

#include <memory>

#include "connectors/file_trigger.h"
#include "connectors/shell_source.h"
#include "connectors/sql_source.h"
#include "connectors/state_trigger.h"
#include "connectors/timer_trigger.h"
#include "engine/actions.h"

namespace tq {

void wireConnectors(Engine& engine) {
  (void)engine;
  registerCoreActions();
  // Each connector adds its registration here.
  engine.setFamily(FamilyId::Timer, std::make_unique<TimerTriggers>());
  engine.setFamily(FamilyId::State, std::make_unique<StateTriggers>());
  engine.setFamily(FamilyId::File, std::make_unique<FileTriggers>());
  Engine::RegisterFetcher("file", [](Engine&, const std::string& runId, const DataSource& source,
                                     const VarMap&) { return fetchFile(runId, source); });
  Engine::RegisterFetcher("shell", fetchShell);
  for (const char* type : {"sqlite", "mysql"}) {
    Engine::RegisterFetcher(type, [](Engine&, const std::string& runId, const DataSource& source,
                                     const VarMap&) { return fetchSQL(runId, source); });
  }
  Engine::RegisterAction("shell", Action_shell);
  Engine::RegisterAction("sqlite_query", Action_sqlite_query);
  Engine::RegisterAction("mysql_query", Action_mysql_query);
}

}  // namespace tq
