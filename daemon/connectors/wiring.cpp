/*
 * Builds one of each connector and moves its ownership into the engine, passing a section of the
 * options to those that take settings and default-constructing the rest.
 */
#include "connectors/wiring.h"

#include <memory>

#include "connectors/dbus/dbus_trigger.h"
#include "connectors/file/file_trigger.h"
#include "connectors/i2c/i2c.h"
#include "connectors/imap/imap_source.h"
#include "connectors/input/input_trigger.h"
#include "connectors/location/location.h"
#include "connectors/mqtt/mqtt_connector.h"
#include "connectors/shell/shell_source.h"
#include "connectors/smtp/smtp_action.h"
#include "connectors/sql/sql_source.h"
#include "connectors/state/state_trigger.h"
#include "connectors/timer/timer_trigger.h"

namespace tq {

void wireConnectors(Engine& engine, const ConnectorOptions& options) {
  engine.addConnector(std::make_unique<TimerConnector>());
  engine.addConnector(std::make_unique<StateConnector>());
  engine.addConnector(std::make_unique<FileConnector>());
  engine.addConnector(std::make_unique<ShellConnector>());
  engine.addConnector(std::make_unique<SqlConnector>());
  // The HTTP and ping headers are not included above; they arrive through wiring.h, which needs
  // them for the option types, so removing them there would break this call and the next.
  engine.addConnector(std::make_unique<HttpConnector>(options.http));
  engine.addConnector(std::make_unique<PingConnector>(options.ping));
  engine.addConnector(std::make_unique<SmtpConnector>());
  engine.addConnector(std::make_unique<ImapConnector>());
  engine.addConnector(std::make_unique<DBusConnector>(options.dbus));
  // Takes the same bus settings as DBusConnector, so changing options.dbus, for instance to a
  // test's bus address, affects both.
  engine.addConnector(std::make_unique<LocationConnector>(options.dbus));
  engine.addConnector(std::make_unique<MqttConnector>());
  engine.addConnector(std::make_unique<InputConnector>(options.input));
  engine.addConnector(std::make_unique<I2CConnector>(options.i2c));
}

}  // namespace tq
