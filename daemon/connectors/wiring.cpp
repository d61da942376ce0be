#include "connectors/wiring.h"

#include <memory>

#include "connectors/file/file_trigger.h"
#include "connectors/mqtt/mqtt_connector.h"
#include "connectors/shell/shell_source.h"
#include "connectors/sql/sql_source.h"
#include "connectors/state/state_trigger.h"
#include "connectors/timer/timer_trigger.h"

namespace tq {

void wireConnectors(Engine& engine, const ConnectorOptions& /*options*/) {
  engine.addConnector(std::make_unique<TimerConnector>());
  engine.addConnector(std::make_unique<StateConnector>());
  engine.addConnector(std::make_unique<FileConnector>());
  engine.addConnector(std::make_unique<ShellConnector>());
  engine.addConnector(std::make_unique<SqlConnector>());
  engine.addConnector(std::make_unique<MqttConnector>());
}

}  // namespace tq
