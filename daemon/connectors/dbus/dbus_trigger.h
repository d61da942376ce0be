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
// A listener connects (socket, authentication, Hello) and registers each
// rule within DBusOptions::listenerCallLimit. When that fails (the bus unreachable,
// refusing us, or not answering), or the bus goes away later, the listener
// logs it (a connect error once until it changes), shows it in the
// triggers' records (connection "reconnecting", the last error) and tries
// again after 1 s, then after twice as long each time up to a minute. A
// rule the bus refuses is logged and left out; the others still count.
// Every wait ends on the stop, so a reload leaves no listener behind.
//
// Budget: the triggers of a bus share its connection, whose budget is the
// largest `max_size` among them (kDefaultDBusMessageBudget when none sets
// one). A message over it is read past unread, a signal whose values would
// take more than kDecodedBudgetFactor times it is dropped: both are logged
// and counted through refuseOverBudget (naming the bus) and are the last
// error of every trigger of the bus. A signal whose body does not read is
// logged ("startDBusConnection - unreadable signal ...") and dropped.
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
