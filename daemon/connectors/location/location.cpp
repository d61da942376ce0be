/*
 * Gets the device's position from GeoClue on the session bus, either once for a data source or
 * continuously for triggers. Both ways open a PositionSubscription, whose queue delivers position
 * signals, and turn a signal into a Fix that goes into the LocationState they share. A fetch
 * answers from that state while the fix is recent, so a running listener also spares fetches a bus
 * connection. One listener task serves all location triggers and offers each new position to the
 * triggers whose interval has passed.
 */
#include "connectors/location/location.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/dispatch.h"
#include "shaping/payload_cost.h"

namespace tq {

namespace {

constexpr const char* kMaster = "org.freedesktop.Geoclue.Master";
constexpr const char* kMasterPath = "/org/freedesktop/Geoclue/Master";
constexpr const char* kProvider = "org.freedesktop.Geoclue.Providers.Hybris";
constexpr const char* kProviderPath = "/org/freedesktop/Geoclue/Providers/Hybris";
// Used for AddMatch and for RemoveMatch; the bus removes a rule only when the text is equivalent
// to the one added, so both must come from here.
constexpr const char* kPositionRule =
    "type='signal',interface='org.freedesktop.Geoclue.Position',member='PositionChanged',"
    "path='/org/freedesktop/Geoclue/Providers/Hybris'";
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// How long the closing calls of a subscription may take to be written.
constexpr auto kCloseLimit = std::chrono::milliseconds(250);

// A call whose reply is not looked at: it waits for the reply (so that the
// calls reach the service in order, each after the one before took effect)
// until `deadline` at most.
void callIgnoringReply(BusConnection& bus, const char* destination, const std::string& path,
                       const char* method, Deadline deadline, const std::stop_token& st,
                       const List& args = {}) {
  // An error or a timeout is dropped, so the set-up goes on with the next call. A reply that does
  // arrive belongs to the caller and has to be released.
  if (auto reply = callMethod(bus, destination, path, method, args, deadline, st)) {
    sd_bus_message_unref(*reply);
  }
}

// Zero and negative sizes mean "not set" and give the default.
size_t locationBudget(int32_t maxSize) {
  return maxSize > 0 ? static_cast<size_t>(maxSize) : kDefaultLocationBudget;
}

// An open position subscription: the connection, the master client and the
// signal queue. Closing it stops the position and releases the client.
class PositionSubscription {
 public:
  // Tells the callers which step failed, so that each can put its own wording before the error.
  enum class Failure { Connect, Create };
  struct OpenError {
    Failure failure;
    Error error;
  };

  // Everything (connecting included) before `deadline`, ending early on a
  // stop of `st`.
  static std::expected<std::unique_ptr<PositionSubscription>, OpenError> open(
      Engine& engine, const DBusOptions& options, int32_t updateInterval, BusLimits limits,
      SignalHooks hooks, Deadline deadline, const std::stop_token& st) {
    // The constructor is private, which std::make_unique cannot reach. On the early returns below
    // the object is destroyed with client_ still empty, so its destructor sends nothing.
    auto sub = std::unique_ptr<PositionSubscription>(new PositionSubscription());
    // Taken before `limits` is moved into the connection; the decoding of the reply needs it
    // afterwards.
    const size_t budget = limits.maxMessage;
    auto bus = connectToDBus(engine, options, "session", std::move(limits), deadline, st);
    if (!bus) return std::unexpected(OpenError{Failure::Connect, bus.error()});
    sub->bus_ = std::move(*bus);
    BusConnection& b = sub->bus_;
    auto created = callMethod(b, kMaster, kMasterPath, "org.freedesktop.Geoclue.Master.Create", {},
                              deadline, st);
    // Create is the one call whose failure ends the set-up, since the later calls need the client
    // path from its reply.
    if (!created) return std::unexpected(OpenError{Failure::Create, created.error()});
    DecodeBudget decode{.limit = decodedLimit(budget)};
    auto body = readBody(*created, &decode);
    sd_bus_message_unref(*created);
    if (!body) return std::unexpected(OpenError{Failure::Create, body.error()});
    // The path is the address of the following calls, so any other reply shape is refused here
    // instead of failing later in calls whose errors are ignored.
    if (body->size() != 1 || body->front().kind() != Kind::ObjectPath) {
      return std::unexpected(OpenError{Failure::Create, Error("reply is not one object path")});
    }
    // From here on the destructor has a client to release, however the set-up goes on.
    sub->client_ = body->front().asString();
    callIgnoringReply(b, kMaster, sub->client_, "org.freedesktop.Geoclue.AddReference", deadline,
                      st);
    callIgnoringReply(b, kMaster, sub->client_,
                      "org.freedesktop.Geoclue.MasterClient.SetRequirements", deadline, st,
                      {Value::int32(0), Value::int32(0), Value(true), Value::int32(1023)});
    // The rule and the queue are in place before the position starts, so
    // the first position is not missed.
    callIgnoringReply(b, kBusService, kBusPath, "org.freedesktop.DBus.AddMatch", deadline, st,
                      {Value(kPositionRule)});
    (void)sub->queue_.attach(b, std::move(hooks));
    callIgnoringReply(b, kMaster, sub->client_,
                      "org.freedesktop.Geoclue.MasterClient.PositionStart", deadline, st);
    callIgnoringReply(b, kProvider, kProviderPath, "org.freedesktop.Geoclue.AddReference", deadline,
                      st);
    // The options travel as a dictionary from string to variant, hence the wrapping of the number.
    // fetchLocation passes 0 as the interval, the listener the shortest one of its triggers.
    callIgnoringReply(
        b, kProvider, kProviderPath, "org.freedesktop.Geoclue.SetOptions", deadline, st,
        {Value::dict("s", "v",
                     {{Value("UpdateInterval"), Value::variant(Value::int32(updateInterval))}})});
    return sub;
  }

  // The closing calls go out in order without waiting for their replies:
  // the service handles them in that order all the same, and a service
  // that no longer answers keeps nobody waiting.
  ~PositionSubscription() {
    // No connection or no client means that open() gave up before there was anything to undo.
    if (!bus_ || client_.empty()) return;
    BusConnection& b = bus_;
    // On a connection already lost the closing calls could not be delivered.
    if (sd_bus_is_open(b.get()) <= 0) return;
    (void)sendMethod(b, kProvider, kProviderPath, "org.freedesktop.Geoclue.RemoveReference", {});
    (void)sendMethod(b, kMaster, client_, "org.freedesktop.Geoclue.MasterClient.PositionStop", {});
    (void)sendMethod(b, kMaster, client_, "org.freedesktop.Geoclue.RemoveReference", {});
    (void)sendMethod(b, kBusService, kBusPath, "org.freedesktop.DBus.RemoveMatch",
                     {Value(kPositionRule)});
    // sendMethod may leave data queued; the flush writes it out before bus_ is closed, and the
    // limit bounds how long the destructor can take.
    b.flush(deadlineAfter(kCloseLimit));
  }

  SignalQueue& queue() { return queue_; }

 private:
  PositionSubscription() = default;
  BusConnection bus_;  // declared first: closed last
  std::string client_;
  SignalQueue queue_;
};

// Accuracy and vertical accuracy: elements 2 and 3 of the structure the
// sixth value holds (directly or in a variant), -1 where missing.
std::pair<double, double> accuracyOf(const Value& v) {
  const Value& held = v.kind() == Kind::Variant ? v.asVariant() : v;
  // A value of the wrong shape or with fewer than three elements makes both accuracies -1. In a
  // long enough list an element that is not a double makes only its own accuracy -1.
  if (held.kind() != Kind::List || held.asList().size() < 3) return {-1.0, -1.0};
  const List& l = held.asList();
  auto f = [](const Value& e) { return e.kind() == Kind::Float64 ? e.asFloat64() : -1.0; };
  return {f(l[1]), f(l[2])};
}

// Empty and unreadable text give the same nullopt, so the callers fall back to their default in
// both cases: a cache_ttl that does not parse acts like the 60 s one.
std::optional<Duration> durationOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = parseDuration(text);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

// Builds the variables for fetches and triggers alike. The names are also described in
// kLocationVariables, so a change here needs one there.
VarMap locationVars(const LocationState::Fix& f) {
  return {{"latitude", Value(f.latitude)},
          {"longitude", Value(f.longitude)},
          {"altitude", Value(f.altitude)},
          {"accuracy", Value(f.accuracy)},
          {"vertical_accuracy", Value(f.verticalAccuracy)},
          {"timestamp", Value::int32(f.timestamp)},
          {"provider", Value(f.provider)}};
}

VarMap LocationState::getLocationMap() const { return locationVars(get()); }

// Looks for a part of the path, respecting case. The signals that kPositionRule selects come from
// the Hybris path and so give "gps".
std::string providerFromPath(std::string_view path) {
  if (path.find("Hybris") != std::string_view::npos) return "gps";
  if (path.find("Mlsdb") != std::string_view::npos) return "network";
  return "unknown";
}

// The body is read by position: time at 1, latitude at 2, longitude at 3, altitude at 4, accuracy
// at 5; element 0 is not used. Only the two coordinates are required. A missing type elsewhere
// falls back to 0 for time and altitude and to -1 for the accuracies.
std::optional<LocationState::Fix> positionFromSignal(const ReceivedSignal& signal) {
  const List& b = signal.body;
  if (b.size() < 6) return std::nullopt;
  if (b[2].kind() != Kind::Float64 || b[3].kind() != Kind::Float64) return std::nullopt;
  // NaN coordinates carry no position. Returning nothing makes a fetch wait for the next signal
  // and keeps the last good fix in the state.
  if (std::isnan(b[2].asFloat64()) || std::isnan(b[3].asFloat64())) return std::nullopt;
  LocationState::Fix f;
  // The check of the kind comes first because signedInteger() is dereferenced without a test.
  f.timestamp = b[1].kind() == Kind::Int32 ? static_cast<int32_t>(*b[1].signedInteger()) : 0;
  f.latitude = b[2].asFloat64();
  f.longitude = b[3].asFloat64();
  f.altitude = b[4].kind() == Kind::Float64 ? b[4].asFloat64() : 0;
  std::tie(f.accuracy, f.verticalAccuracy) = accuracyOf(b[5]);
  f.provider = providerFromPath(signal.path);
  return f;
}

std::optional<std::chrono::steady_clock::time_point> LastFiredTable::get(
    const std::string& id) const {
  // The lock covers the lookup and the copy of the time, so the caller holds no reference into the
  // table.
  std::lock_guard lock(mu_);
  auto it = last_.find(id);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void LastFiredTable::set(const std::string& id, std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(mu_);
  last_[id] = t;
}

// One table for the process, created on first use. Starting and stopping the listener do not touch
// it, so a trigger's interval goes on counting across a restart.
LastFiredTable& lastFiredTable() {
  static LastFiredTable table;
  return table;
}

// Answers from the kept fix if it is young enough, otherwise opens a subscription of its own,
// waits for one usable position, stores it and closes the subscription again.
Result<VarMap> fetchLocation(Engine& engine, const DBusOptions& options, LocationState& state,
                             const DataSource& source) {
  const LocationState::Fix last = state.get();
  // A coordinate of exactly 0 is taken as "no fix kept" and leads to a new fetch.
  if (last.latitude != 0 && last.longitude != 0) {
    Duration ttl = std::chrono::seconds(60);
    if (auto d = durationOf(source.CacheTTL)) ttl = *d;
    // The age is compared in whole seconds. With the default of 60, a fix with timestamp 1000 is
    // served up to 1059 and fetched anew at 1060; a time to live below one second becomes 0.
    const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
    // The fix carries seconds since 1970, so its age needs the engine's calendar time and not the
    // steady clock used for the deadline.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(engine.now().time_since_epoch()).count();
    if (now - last.timestamp < limit) {
      logf(
          "fetchLocation - source '{}' using cached values - timestamp: {}, latitude: {:f}, "
          "longitude: {:f} ",
          source.ID, last.timestamp, last.latitude, last.longitude);
      return state.getLocationMap();
    }
  }
  Duration timeout = std::chrono::seconds(30);
  if (auto d = durationOf(source.Timeout)) timeout = *d;
  logf("fetchLocation - source '{}' acquiring position - timeout: {:f} s", source.ID,
       std::chrono::duration<double>(timeout).count());
  // One deadline covers connecting, the set-up calls and the wait for a signal, so the steps
  // together share the timeout instead of having one each.
  const Deadline deadline = deadlineAfter(timeout);
  // The callbacks here and in `hooks` hold references to `engine` and `source`. That works because
  // the subscription is local and ends before this function returns.
  BusLimits limits{.maxMessage = locationBudget(source.MaxSize),
                   .onRefused = [&](std::string_view what, uint64_t size, uint64_t limit) {
                     refuseOverBudget(engine.observer(), "location", source.ID, what, size, limit);
                   }};
  // Reads limits.maxMessage, so it has to come before `limits` is moved into open().
  SignalHooks hooks{.decodeLimit = decodedLimit(limits.maxMessage),
                    .onTooLarge =
                        [&](const std::string&, uint64_t size, uint64_t limit) {
                          refuseOverBudget(engine.observer(), "location", source.ID,
                                           "decoded signal", size, limit);
                        },
                    .onUnreadable =
                        [&](const std::string& name, const std::string& error) {
                          logf("fetchLocation - source '{}' unreadable signal {}: {}", source.ID,
                               cutText(name), cutText(error));
                        }};
  // The empty stop token never asks for a stop; only the deadline ends this early.
  auto sub = PositionSubscription::open(engine, options, 0, std::move(limits), std::move(hooks),
                                        deadline, {});
  if (!sub) {
    if (sub.error().failure == PositionSubscription::Failure::Connect) {
      return fail("dbus connect error: " + cutText(sub.error().error.message));
    }
    return fail("geoclue master create error: " + cutText(sub.error().error.message));
  }
  for (;;) {
    ReceivedSignal signal;
    const auto next = (*sub)->queue().next(signal, std::stop_token(), deadline);
    if (next == SignalQueue::Next::TimedOut) return fail("location fetch timed out");
    // What remains is a closed connection, since the empty token rules out Stopped.
    if (next != SignalQueue::Next::Signal) {
      return fail("location fetch failed: connection to the session bus closed");
    }
    auto fix = positionFromSignal(signal);
    // Signals without a usable position are skipped. The deadline is a fixed point in time, so
    // skipping does not prolong the wait.
    if (!fix) continue;
    // Ends the subscription as soon as it has served. `fix` is a copy and does not depend on the
    // signal or the connection.
    sub->reset();
    state.set(*fix);
    // Read back from the shared state, so a newer position that the listener stores in between is
    // returned instead of this one.
    return state.getLocationMap();
  }
}

// Stores the position first, even when no trigger is due, so that a fetch made by a flow started
// here already finds it. Then each enabled location trigger is checked and routed on its own.
void handleLocationSignal(Engine& engine, LocationState& state, const ReceivedSignal& signal) {
  auto fix = positionFromSignal(signal);
  if (!fix) return;
  state.set(*fix);
  const VarMap vars = locationVars(*fix);
  // Goes through the engine's current table for each signal and not through the ids the listener
  // was started with.
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "location") continue;
    const auto now = std::chrono::steady_clock::now();
    if (auto interval = durationOf(source.Interval)) {
      auto last = lastFiredTable().get(source.ID);
      // With an interval of 30 s and a last firing at 100 s, a signal at 120 s is skipped and one
      // at 130 s goes through. A trigger that has not fired yet, or has no readable interval, is
      // not held back.
      if (last && now - *last < *interval) continue;
    }
    // The firing time is recorded in the last callback and not here, so it is routeTriggerEvent
    // that decides when it counts. The first callback refers to the local `fix` and must not be
    // kept beyond this call.
    const TriggerRoute route{
        TriggerRoute::Untransformed::Event,
        [&fix](const DataSource& t) {
          logf("handleLocationSignal - trigger '{}' event (latitude: {:f}, longitude: {:f})", t.ID,
               fix->latitude, fix->longitude);
        },
        [](const std::string&, const DataSource& t) {
          logf("handleLocationSignal - trigger '{}' transformations failed", t.ID);
        },
        [](const DataSource& t, const VarMap&) {
          lastFiredTable().set(t.ID, std::chrono::steady_clock::now());
        }};
    routeTriggerEvent(engine, std::string(), source, vars, route);
  }
}

// Starts one listener for all location triggers together. While one is registered a further start
// does nothing, and without a suitable trigger no connection is made.
void LocationTriggers::start(Engine& engine) {
  if (!location_cancel.keys().empty()) return;
  std::vector<std::string> ids;
  int64_t interval = 0;
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "location") continue;
    ids.push_back(id);
    if (auto d = durationOf(source.Interval)) {
      const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      // The shortest interval of at least one second wins, as the position must come often enough
      // for the most demanding trigger: 30 s, 10 s and none give 10. 0 stays when no trigger names
      // one. Longer intervals are kept per trigger in handleLocationSignal.
      if (secs > 0 && (interval == 0 || secs < interval)) interval = secs;
    }
  }
  if (ids.empty()) return;
  // The cap lets the later cast to int32_t keep the value.
  const auto updateInterval = static_cast<uint32_t>(std::min<int64_t>(interval, INT32_MAX));
  // The task runs on after start() returns, so it gets its own copies of the options, the ids and
  // the pointer to the state. The engine is held by reference and must outlive the task.
  auto started = location_cancel.start("location", [&engine, options = options_, state = state_,
                                                    updateInterval, ids](std::stop_token st) {
    runLocationListener(engine, options, *state, st, updateInterval, ids);
  });
  if (!started) {
    logf("runLocationListener - connect error: {}", started.error().message);
    // No task exists to report for these triggers, so their failure is recorded here.
    for (const std::string& id : ids) {
      engine.observer().setRunning(FamilyId::Location, id, false);
      engine.observer().reportError(id, "connect error: " + started.error().message);
    }
  }
}

void LocationTriggers::stop(Engine&) {
  if (location_cancel.keys().empty()) return;
  logf("Signaling location listener to shut down...");
  location_cancel.stopAll();
}

// Runs one subscription from opening to end. It does not reconnect: a failed set-up or a lost
// connection marks the triggers as not running and ends the task, and a new start is needed after
// that.
void LocationTriggers::runLocationListener(Engine& engine, const DBusOptions& options,
                                           LocationState& state, std::stop_token st,
                                           uint32_t updateInterval,
                                           const std::vector<std::string>& triggerIds) {
  // The triggers' entries in the engine's records. A task asked to stop
  // reports nothing: its successor may already run the same triggers.
  auto report = [&](bool running, const std::string& connection, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    for (const std::string& id : triggerIds) {
      o.setRunning(FamilyId::Location, id, running);
      o.setConnection(id, connection);
      // A report without an error leaves an earlier error in the records as it is.
      if (!error.empty()) o.reportError(id, error);
    }
  };
  // The triggers share the listener's connection: its budget is the largest
  // of theirs. A message refused is everyone's last error.
  size_t budget = 0;
  // With limits of 1000 and 5000 the connection gets 5000. When no trigger sets a positive one,
  // the budget stays 0 and the default applies below.
  for (const auto& [id, source] : *engine.dataSources()) {
    if (std::ranges::find(triggerIds, id) != triggerIds.end() && source.MaxSize > 0) {
      budget = std::max(budget, static_cast<size_t>(source.MaxSize));
    }
  }
  auto refuse = [&](std::string_view what, uint64_t size, uint64_t limit) {
    refuseOverBudget(engine.observer(), "location", "listener", what, size, limit);
    // The refusal is still logged after a stop, but the triggers' records are left alone for the
    // reason given at `report`.
    if (st.stop_requested()) return;
    // The text refuseOverBudget logs.
    const std::string text = fmt::format(
        "location 'listener': {} of {} bytes is over the limit of {} bytes", what, size, limit);
    for (const std::string& id : triggerIds) engine.observer().reportError(id, text);
  };
  BusLimits limits{.maxMessage = budget > 0 ? budget : kDefaultLocationBudget, .onRefused = refuse};
  SignalHooks hooks{.decodeLimit = decodedLimit(limits.maxMessage),
                    .onTooLarge = [&](const std::string&, uint64_t size,
                                      uint64_t limit) { refuse("decoded signal", size, limit); },
                    .onUnreadable =
                        [](const std::string& name, const std::string& error) {
                          logf("runLocationListener - unreadable signal {}: {}", cutText(name),
                               cutText(error));
                        }};
  // Set before open(), which can take up to listenerCallLimit, so the records show the attempt
  // while it lasts.
  report(true, "connecting", {});
  auto sub = PositionSubscription::open(engine, options, static_cast<int32_t>(updateInterval),
                                        std::move(limits), std::move(hooks),
                                        deadlineAfter(options.listenerCallLimit), st);
  // A stop during the set-up also makes open() fail; that is an ordinary end and not an error to
  // report.
  if (!sub && st.stop_requested()) return;
  if (!sub) {
    const std::string error =
        (sub.error().failure == PositionSubscription::Failure::Connect ? "connect error: "
                                                                       : "master create error: ") +
        cutText(sub.error().error.message);
    report(false, "failed", error);
    logf("runLocationListener - {}", error);
    return;
  }
  report(true, "connected", {});
  logf("runLocationListener - listening for location updates every {} s", updateInterval);
  for (;;) {
    ReceivedSignal signal;
    // Waits without a deadline; the set-up limit no longer applies, and a signal, a stop or a
    // closed connection ends the wait.
    const auto next = (*sub)->queue().next(signal, st);
    if (next == SignalQueue::Next::Signal) {
      handleLocationSignal(engine, state, signal);
      continue;
    }
    // A stop ends quietly. Otherwise the connection was lost, and the triggers must no longer
    // appear as running. Returning destroys the subscription, which sends the closing calls if the
    // connection is still open.
    if (next != SignalQueue::Next::Stopped) {
      report(false, "closed", "connection to the session bus closed");
      logf("runLocationListener - connection to the session bus closed");
    }
    return;
  }
}

namespace {

// The defaults in these texts repeat the 60 and 30 seconds written in fetchLocation; change them
// together.
constexpr FieldInfo kLocationFields[] = {
    {"cache_ttl", "how old the last position may be; default 60s"},
    {"timeout", "how long to wait for a position; default 30s"},
    {"interval", "trigger: the shortest time between two firings"},
};
constexpr VariableInfo kLocationVariables[] = {
    {"latitude", "degrees"},
    {"longitude", "degrees"},
    {"altitude", "meters"},
    {"accuracy", "horizontal accuracy, meters"},
    {"vertical_accuracy", "meters"},
    {"timestamp", "the position's time, seconds since 1970"},
    {"provider", "the position's provider"},
};

}  // namespace

// The trigger family and the fetcher receive the same state_, which is how a position heard by the
// listener becomes the cached answer of a fetch.
void LocationConnector::install(Registry& registry) {
  registry.describe({.name = "location",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .trigger = true,
                     .description = "reads the device's position; as a trigger, fires when it "
                                    "changes",
                     .fields = kLocationFields,
                     .variables = kLocationVariables});
  registry.setFamily(FamilyId::Location, std::make_unique<LocationTriggers>(options_, state_));
  registry.addFetcher(
      "location", [options = options_, state = state_](const CallContext& call,
                                                       const DataSource& source, const VarMap&) {
        return fetchLocation(call.engine, options, *state, source);
      });
}

}  // namespace tq
