// The connectors the daemon runs with. Adding a connector: a folder under
// daemon/connectors/ with its own library target, and one line in
// wireConnectors.
#pragma once

#include "connectors/dbus/dbus_common.h"
#include "connectors/http/http_source.h"
#include "connectors/i2c/i2c.h"
#include "connectors/input/input_trigger.h"
#include "connectors/ping/ping_source.h"
#include "engine/engine.h"

namespace tq {

// Machine paths and other settings that connectors take, with the daemon's
// defaults; tests point them at temporary folders.
struct ConnectorOptions {
  HttpOptions http;
  PingOptions ping;
  DBusOptions dbus;  // bus addresses
  InputOptions input;
  I2COptions i2c;
};

// Hands `engine` every connector, built with `options`. Before Start().
void wireConnectors(Engine& engine, const ConnectorOptions& options = {});

}  // namespace tq
