// D-Bus signal triggers and the D-Bus connector.
//
// Every "dbus" data source with `enabled` and `trigger` set is a signal
// trigger. Triggers are grouped by bus name (`address`, "session" when
// empty); each bus gets one listener task with one connection, on which
// every trigger with an `interface` registers its match rule. Each signal
// that reaches the connection is offered to every trigger of that bus, in
// order: the trigger's interface must begin the signal's name and its
// member end it; the variables (signal, _path, arg0...) go through the
// trigger's filters and transformations, and the flows receive only what the
// transformations write.
//
// A listener whose connection fails, or whose bus goes away, logs it and
// ends; the next reload starts it again.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time; each listener works on its own copies of the trigger records
// and its own connection.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "config/records.h"
#include "connectors/dbus/dbus_common.h"
#include "core/task.h"
#include "engine/engine.h"

namespace tq {

// The match rule of a trigger, or empty when it has no interface.
std::string dbusMatchRule(const DataSource& trigger);

// handleDBusSignal: offers one signal to the triggers of a bus.
void handleDBusSignal(Engine& engine, const ReceivedSignal& signal,
                      const std::vector<DataSource>& triggers);

class DBusTriggers final : public TriggerFamily {
 public:
  explicit DBusTriggers(DBusOptions options) : options_(std::move(options)) {}
  // StartDBusTriggers.
  void start(Engine& engine) override;
  // StopDBusTriggers: cancels every listener without waiting for it.
  void stop(Engine& engine) override;

  // The body of one listener task.
  static void startDBusConnection(Engine& engine, const DBusOptions& options, std::stop_token st,
                                  const std::string& busName,
                                  const std::vector<DataSource>& triggers);

 private:
  const DBusOptions options_;
  TaskSet dbus_cancels;  // one listener per bus name
};

// The D-Bus connector: the "dbus" trigger family and fetcher, and the
// "dbus_method" action.
class DBusConnector final : public Connector {
 public:
  explicit DBusConnector(DBusOptions options = {}) : options_(std::move(options)) {}
  void install(Registry& registry) override;

 private:
  const DBusOptions options_;
  // Connections of the method-call action; lives as long as the connector,
  // which the engine keeps until every run has ended.
  BusPool pool_;
};

}  // namespace tq
