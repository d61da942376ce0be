/*
 * Turns D-Bus signals into trigger events and registers the D-Bus source, trigger and action with
 * the engine. Enabled triggers are grouped by bus address, and each group gets one task with one
 * connection. The task loops over connection attempts: connect, add the match rules, attach the
 * signal queue, then hand signals on until the stop or the end of the connection. Several triggers
 * share a connection, so every signal is tested again against each trigger before it is routed.
 * The stop token is the way out of a task; failures and lost connections lead to another attempt
 * after a growing wait.
 */
#include "connectors/dbus/dbus_trigger.h"

#include <algorithm>
#include <map>

#include "connectors/dbus/dbus_source.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/dispatch.h"
#include "shaping/payload_cost.h"

namespace tq {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// How long the shutdown may take to write its RemoveMatch calls.
constexpr auto kShutdownLimit = 1s;
// A listener whose connection failed or ended tries again after 1 s, then
// after twice as long each time, up to a minute.
constexpr std::chrono::milliseconds kRetryFirst = 1s;
constexpr std::chrono::milliseconds kRetryMax = 60s;

}  // namespace

// Builds the text the bus filters by. Interface "org.a.B" with signal "C" and no path gives
// type='signal',interface='org.a.B',member='C'. An empty result means there is no rule to
// register, and the listener skips such a trigger. The values go in as they are, without quoting.
std::string dbusMatchRule(const DataSource& trigger) {
  if (trigger.Interface.empty()) return {};
  std::string rule = "type='signal',interface='" + trigger.Interface + "'";
  if (!trigger.Path.empty()) rule += ",path='" + trigger.Path + "'";
  if (!trigger.Signal.empty()) rule += ",member='" + trigger.Signal + "'";
  return rule;
}

// Offers one signal to every trigger of the connection; more than one may match, and each match is
// routed on its own. signal.name is the full name, interface and member joined by a dot, so the
// interface is tested at its front and the member at its end.
void handleDBusSignal(Engine& engine, const ReceivedSignal& signal,
                      const std::vector<DataSource>& triggers) {
  for (const DataSource& trigger : triggers) {
    if (!trigger.Interface.empty() && !signal.name.starts_with(trigger.Interface)) continue;
    if (!trigger.Signal.empty() && !signal.name.ends_with("." + trigger.Signal)) continue;
    // Built afresh for each trigger, because the map is moved into the routing call below.
    VarMap vars;
    vars.emplace("signal", Value(signal.name));
    vars.emplace("_path", Value(signal.path));
    for (size_t i = 0; i < signal.body.size(); ++i) {
      const Value& v = signal.body[i];
      // A variant argument is passed as the value inside it, so a signal carrying a string and a
      // variant holding 5 gives arg0 as the string and arg1 as 5.
      vars.emplace("arg" + std::to_string(i), v.kind() == Kind::Variant ? v.asVariant() : v);
    }
    // The first callback borrows the signal by reference, so the route must not be used after this
    // signal is gone.
    const TriggerRoute route{TriggerRoute::Untransformed::Empty,
                             [&signal](const DataSource& t) {
                               logf("handleDBusSignal - trigger '{}' event from {}", t.ID,
                                    cutText(signal.name));
                             },
                             [](const std::string&, const DataSource& t) {
                               logf("handleDBusSignal - trigger '{}' transformations failed", t.ID);
                             },
                             nullptr};
    routeTriggerEvent(engine, std::string(), trigger, std::move(vars), route);
  }
}

// Starts one listener task per distinct bus address. An empty address counts as "session", so
// triggers with "" and "session" share a connection. Addresses are compared as text: two spellings
// of the same bus get two connections.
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
    // The task owns its copies of the options, the bus name and the trigger list, because the
    // listener inside keeps only references to them. The engine is captured by reference and must
    // outlive the task. A group that cannot start is logged, and the remaining groups are still
    // tried.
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

namespace {

// One connection of a listener, from connecting to its end.
class Listener {
 public:
  // How a connection ended: Stopped on request, Failed before it was listening, Lost after it was.
  // Only Stopped ends the task; the other two lead to a retry.
  enum class End { Stopped, Failed, Lost };

  Listener(Engine& engine, const DBusOptions& options, std::stop_token st,
           const std::string& busName, const std::vector<DataSource>& triggers)
      : engine_(engine),
        options_(options),
        st_(std::move(st)),
        busName_(busName),
        triggers_(triggers) {
    size_t budget = 0;
    // The connection has one size limit for all its triggers, so the largest MaxSize counts: 0,
    // 4096 and 65536 give 65536. The default applies only when no trigger sets a positive one.
    for (const DataSource& t : triggers_) {
      if (t.MaxSize > 0) budget = std::max(budget, static_cast<size_t>(t.MaxSize));
    }
    budget_ = budget > 0 ? budget : kDefaultDBusMessageBudget;
  }

  // Why the last connection failed or ended.
  const std::string& failure() const { return failure_; }

  // Connects, registers the rules and hands every signal on until the stop,
  // a failure to connect or register, or the end of the connection.
  End run(const std::function<void()>& onListening) {
    BusLimits limits{.maxMessage = budget_,
                     .onRefused = [this](std::string_view what, uint64_t size, uint64_t limit) {
                       refuse(what, size, limit);
                     }};
    auto conn = connectToDBus(engine_, options_, busName_, std::move(limits),
                              deadlineAfter(options_.listenerCallLimit), st_);
    // Tested before the result, so that an attempt cut short by the stop is not logged as a failed
    // connection.
    if (st_.stop_requested()) return End::Stopped;
    if (!conn) {
      failure_ = "connect failed: " + cutText(conn.error().message);
      // A bus that stays away gives the same error at every attempt, and it is logged once.
      // failure_ is set each time regardless, since the caller reports it after every attempt.
      if (conn.error().message != lastConnectError_) {
        logf("startDBusConnection - failed to connect to bus '{}': {}", busName_,
             cutText(conn.error().message));
        lastConnectError_ = conn.error().message;
      }
      return End::Failed;
    }
    // After a successful connect, the same error counts as new again and is logged.
    lastConnectError_.clear();
    BusConnection& bus = *conn;

    // Holds only the rules the bus accepted, which are the ones shutDown() takes back.
    std::vector<std::string> rules;
    for (const DataSource& trigger : triggers_) {
      const std::string rule = dbusMatchRule(trigger);
      if (rule.empty()) continue;
      logf("[{}] Registering match: {}", busName_, rule);
      auto reply = callMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.AddMatch",
                              List{Value(rule)}, deadlineAfter(options_.listenerCallLimit), st_);
      // A reply holds the connection: let go of it before anything else.
      if (reply) sd_bus_message_unref(*reply);
      if (st_.stop_requested()) return shutDown(bus, rules);
      if (!reply) {
        const std::string error = cutText(reply.error().message);
        logf("startDBusConnection - failed to add match for {}: {}", trigger.Interface, error);
        // Tells a dead connection from a refused rule. A timeout is recognised by its error text,
        // which must stay equal to errnoText(ETIMEDOUT) for this test to work.
        if (sd_bus_is_open(bus.get()) <= 0 || reply.error().message == errnoText(ETIMEDOUT)) {
          // The bus did not answer: the connection is of no use.
          failure_ = "match not added: " + error;
          return End::Failed;
        }
        // The bus refused this rule: the others still count.
        engine_.observer().reportError(trigger.ID, "match not added: " + error);
        continue;
      }
      rules.push_back(rule);
    }
    // What arrived before the rules were in place (the bus's NameAcquired
    // among it) is not for the triggers. Without a rule, one round trip
    // makes sure the bus's greeting has arrived before it is dropped.
    if (rules.empty()) {
      if (auto reply = callMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.GetId", {},
                                  deadlineAfter(options_.listenerCallLimit), st_)) {
        sd_bus_message_unref(*reply);
      }
      if (st_.stop_requested()) return shutDown(bus, rules);
    }
    // Declared after the connection, so it is destroyed before the bus it is attached to.
    SignalQueue queue;
    SignalHooks hooks{
        .decodeLimit = decodedLimit(budget_),
        .onTooLarge = [this](const std::string&, uint64_t size,
                             uint64_t limit) { refuse("decoded signal", size, limit); },
        .onUnreadable =
            [this](const std::string& name, const std::string& error) {
              logf("startDBusConnection - unreadable signal {} on bus {}: {}", cutText(name),
                   busName_, cutText(error));
            }};
    if (auto attached = queue.attach(bus, std::move(hooks)); !attached) {
      failure_ = "connect failed: " + attached.error().message;
      logf("startDBusConnection - failed to connect to bus '{}': {}", busName_,
           attached.error().message);
      return End::Failed;
    }
    logf("startDBusConnection - listening on bus: {}", busName_);
    // Called only once the rules are handled and the queue is attached. The caller resets its
    // retry wait here, so a bus that accepts connections but fails during the setup still gets
    // growing waits.
    onListening();

    for (;;) {
      ReceivedSignal signal;
      const SignalQueue::Next next = queue.next(signal, st_);
      if (next == SignalQueue::Next::Signal) {
        handleDBusSignal(engine_, signal, triggers_);
        continue;
      }
      if (next == SignalQueue::Next::Stopped) return shutDown(bus, rules);
      // The bus closed the connection: the signal stream is over.
      logf("startDBusConnection - nil signal on bus: {}", busName_);
      failure_ = "the bus closed the connection";
      return End::Lost;
    }
  }

 private:
  // A message over the bus's budget: logged and counted once, and the last
  // error of every trigger of the bus (none of them gets it).
  void refuse(std::string_view what, uint64_t size, uint64_t limit) {
    refuseOverBudget(engine_.observer(), "dbus", busName_, what, size, limit);
    // The refusal is counted even during a stop, but the triggers' records are left alone, as a
    // successor may already be using them.
    if (st_.stop_requested()) return;
    // The text refuseOverBudget logs.
    const std::string text = fmt::format("dbus '{}': {} of {} bytes is over the limit of {} bytes",
                                         cutText(busName_), what, size, limit);
    for (const DataSource& t : triggers_) engine_.observer().reportError(t.ID, text);
  }

  // Ends the connection on request, and returns Stopped so that run() can return its result
  // directly.
  End shutDown(BusConnection& bus, const std::vector<std::string>& rules) {
    logf("startDBusConnection - shutting down connection to bus: {}", busName_);
    // The rules go with the connection anyway; removing them first is a
    // courtesy that waits for nobody.
    for (const std::string& rule : rules) {
      (void)sendMethod(bus, kBusService, kBusPath, "org.freedesktop.DBus.RemoveMatch",
                       List{Value(rule)});
    }
    // One deadline covers all the RemoveMatch calls together, however many rules there are.
    bus.flush(deadlineAfter(kShutdownLimit));
    return End::Stopped;
  }

  // The references belong to the task that runs the listener and must outlive it.
  Engine& engine_;
  const DBusOptions& options_;
  const std::stop_token st_;
  const std::string& busName_;
  const std::vector<DataSource>& triggers_;
  size_t budget_ = 0;
  std::string failure_;
  std::string lastConnectError_;  // logged already; not again until it changes
};

}  // namespace

// The body of a listener task; it returns only when asked to stop. One Listener serves all
// attempts, which lets it remember the connect error it logged last.
void DBusTriggers::startDBusConnection(Engine& engine, const DBusOptions& options,
                                       std::stop_token st, const std::string& busName,
                                       const std::vector<DataSource>& triggers) {
  // The bus's triggers in the engine's records. A task asked to stop
  // reports nothing: its successor may already run the same triggers.
  auto report = [&](const std::string& connection, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    for (const DataSource& t : triggers) {
      o.setRunning(FamilyId::DBus, t.ID, true);
      o.setConnection(t.ID, connection);
      if (!error.empty()) o.reportError(t.ID, error);
    }
  };
  report("connecting", {});
  Listener listener(engine, options, st, busName, triggers);
  std::chrono::milliseconds wait = kRetryFirst;
  for (;;) {
    const Listener::End end = listener.run([&] {
      report("connected", {});
      wait = kRetryFirst;
    });
    if (end == Listener::End::Stopped) return;
    report("reconnecting", listener.failure());
    // The sleep ends early on a stop and then returns false, so a long wait does not hold up the
    // shutdown.
    if (!sleepFor(st, wait)) return;
    // Repeated failures wait 1, 2, 4, 8, 16 and 32 s, then 60 s each time, since 64 is cut to the
    // maximum. A connection that reached listening had reset the wait, so its loss is followed by
    // a wait of 1 s.
    wait = std::min<std::chrono::milliseconds>(wait * 2, kRetryMax);
  }
}

namespace {

constexpr FieldInfo kDBusSourceFields[] = {
    {"address", "the bus: \"system\", \"session\" or a bus address; empty: session"},
    {"destination", "source: the service called"},
    {"path", "the object path; trigger: narrows the signals"},
    {"interface", "the interface; trigger: the signals' interface (needed)"},
    {"method", "source: the method called"},
    {"args", "source: the arguments, a list of {type, value}"},
    {"signal", "trigger: the signal's name"},
    {"timeout", "source: how long to wait for the answer; default 2s"},
};
constexpr VariableInfo kDBusVariables[] = {
    {"signal", "the signal's full name"},
    {"_path", "the object path"},
    {"arg0, arg1, ...", "the signal's values in order"},
};
constexpr FieldInfo kDBusActionFields[] = {
    {"address", "the bus: \"system\", \"session\" or a bus address", true},
    {"destination", "the service called", true},
    {"path", "the object path", true},
    {"interface", "the interface", true},
    {"method", "the method called", true},
    {"args", "the arguments, a list of {type, value}; text values are expanded"},
    {"timeout", "how long to wait for the answer; default 2s"},
};

}  // namespace

// The fetcher and the action each keep their own copy of the options. The action also keeps a
// pointer to this connector's pool, so the connector must outlive any use of the action.
void DBusConnector::install(Registry& registry) {
  registry.describe({.name = "dbus",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .trigger = true,
                     .description = "calls a D-Bus method and reads its answer; as a trigger, "
                                    "fires on a signal",
                     .fields = kDBusSourceFields,
                     .variables = kDBusVariables});
  registry.describe({.name = "dbus_method",
                     .kind = TypeKind::Action,
                     .description = "calls a D-Bus method",
                     .fields = kDBusActionFields});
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
