#include "connectors/dbus/dbus_trigger.h"

#include <map>

#include "connectors/dbus/dbus_source.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/dispatch.h"

namespace tq {

namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// How long the shutdown's RemoveMatch calls may take.
constexpr uint64_t kRemoveMatchUsec = 1'000'000;

}  // namespace

std::string dbusMatchRule(const DataSource& trigger) {
  if (trigger.Interface.empty()) return {};
  std::string rule = "type='signal',interface='" + trigger.Interface + "'";
  if (!trigger.Path.empty()) rule += ",path='" + trigger.Path + "'";
  if (!trigger.Signal.empty()) rule += ",member='" + trigger.Signal + "'";
  return rule;
}

void handleDBusSignal(Engine& engine, const ReceivedSignal& signal,
                      const std::vector<DataSource>& triggers) {
  for (const DataSource& trigger : triggers) {
    if (!trigger.Interface.empty() && !signal.name.starts_with(trigger.Interface)) continue;
    if (!trigger.Signal.empty() && !signal.name.ends_with("." + trigger.Signal)) continue;
    VarMap vars;
    vars.emplace("signal", Value(signal.name));
    vars.emplace("_path", Value(signal.path));
    for (size_t i = 0; i < signal.body.size(); ++i) {
      const Value& v = signal.body[i];
      vars.emplace("arg" + std::to_string(i), v.kind() == Kind::Variant ? v.asVariant() : v);
    }
    const TriggerRoute route{TriggerRoute::Untransformed::Empty,
                             [&signal](const DataSource& t) {
                               logf("handleDBusSignal - trigger '{}' event from {}", t.ID,
                                    signal.name);
                             },
                             [](const std::string&, const DataSource& t) {
                               logf("handleDBusSignal - trigger '{}' transformations failed", t.ID);
                             },
                             nullptr};
    routeTriggerEvent(engine, std::string(), trigger, std::move(vars), route);
  }
}

void DBusTriggers::start(Engine& engine) {
  const auto sources = engine.dataSources();
  logf("StartDBusTriggers - checking {} data sources", sources->size());
  std::map<std::string, std::vector<DataSource>> groups;
  for (const auto& [id, source] : *sources) {
    if (!source.Enabled || !source.Trigger || source.Type != "dbus") continue;
    logf("StartDBusTriggers - found enabled trigger: {} (bus: {})", source.ID, source.Address);
    groups[source.Address.empty() ? "session" : source.Address].push_back(source);
  }
  logf("StartDBusTriggers - grouped into {} unique bus connections", groups.size());
  for (auto& [bus, triggers] : groups) {
    logf("StartDBusTriggers - launching connection for: {}", bus);
    auto started = dbus_cancels.start(
        bus, [&engine, options = options_, bus = bus, triggers = std::move(triggers)](
                 std::stop_token st) { startDBusConnection(engine, options, st, bus, triggers); });
    if (!started) {
      logf("StartDBusTriggers - cannot start listener for {}: {}", bus, started.error().message);
    }
  }
}

void DBusTriggers::stop(Engine&) {
  for (const std::string& bus : dbus_cancels.keys()) {
    logf("Signaling D-Bus connection '{}' to shut down...", bus);
  }
  dbus_cancels.stopAll();
}

void DBusTriggers::startDBusConnection(Engine& engine, const DBusOptions& options,
                                       std::stop_token st, const std::string& busName,
                                       const std::vector<DataSource>& triggers) {
  // The bus's triggers in the engine's records. A task asked to stop
  // reports nothing: its successor may already run the same triggers.
  auto report = [&](bool running, const std::string& connection, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    for (const DataSource& t : triggers) {
      o.setRunning(FamilyId::DBus, t.ID, running);
      o.setConnection(t.ID, connection);
      if (!error.empty()) o.reportError(t.ID, error);
    }
  };
  report(true, "connecting", {});
  auto conn = connectToDBus(engine, options, busName);
  if (!conn) {
    logf("startDBusConnection - failed to connect to bus '{}': {}", busName, conn.error().message);
    report(false, "failed", "connect failed: " + conn.error().message);
    return;
  }
  sd_bus* bus = conn->get();

  std::vector<std::string> rules;
  for (const DataSource& trigger : triggers) {
    const std::string rule = dbusMatchRule(trigger);
    if (rule.empty()) continue;
    logf("[{}] Registering match: {}", busName, rule);
    auto reply = callMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.AddMatch",
                            List{Value(rule)}, kNoTimeLimit);
    if (!reply) {
      logf("startDBusConnection - failed to add match for {}: {}", trigger.Interface,
           reply.error().message);
      if (!st.stop_requested()) {
        engine.observer().reportError(trigger.ID, "match not added: " + reply.error().message);
      }
      continue;
    }
    sd_bus_message_unref(*reply);
    rules.push_back(rule);
  }
  // What arrived before the rules were in place (the bus's NameAcquired
  // among it) is not for the triggers. Without a rule, one round trip makes
  // sure the bus's greeting has arrived before it is dropped.
  if (rules.empty()) {
    if (auto reply = callMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.GetId", {},
                                kNoTimeLimit)) {
      sd_bus_message_unref(*reply);
    }
  }
  SignalQueue queue;
  if (auto attached = queue.attach(bus); !attached) {
    logf("startDBusConnection - failed to connect to bus '{}': {}", busName,
         attached.error().message);
    report(false, "failed", "connect failed: " + attached.error().message);
    return;
  }
  logf("startDBusConnection - listening on bus: {}", busName);
  report(true, "connected", {});

  for (;;) {
    ReceivedSignal signal;
    const SignalQueue::Next next = queue.next(signal, st);
    if (next == SignalQueue::Next::Signal) {
      handleDBusSignal(engine, signal, triggers);
      continue;
    }
    if (next == SignalQueue::Next::Stopped) break;
    // The bus closed the connection: the signal stream is over.
    logf("startDBusConnection - nil signal on bus: {}", busName);
    report(false, "closed", "the bus closed the connection");
    return;
  }
  logf("startDBusConnection - shutting down connection to bus: {}", busName);
  for (const std::string& rule : rules) {
    if (auto reply = callMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.RemoveMatch",
                                List{Value(rule)}, kRemoveMatchUsec)) {
      sd_bus_message_unref(*reply);
    }
  }
}

void DBusConnector::install(Registry& registry) {
  registry.setFamily(FamilyId::DBus, std::make_unique<DBusTriggers>(options_));
  registry.addFetcher("dbus", [options = options_](const CallContext& call,
                                                   const DataSource& source, const VarMap&) {
    return fetchDBus(call.engine, options, source);
  });
  registry.addAction("dbus_method",
                     [options = options_, pool = &pool_](
                         const CallContext& call, const Action& action, const VarMap& params) {
                       return Action_dbus_method(call, options, action, params, pool);
                     });
}

}  // namespace tq
