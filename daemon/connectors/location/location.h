// The device's position from the position service on the session user's
// bus: the "location" data source (fetchLocation) and location triggers.
//
// Both open a position subscription of their own (a master client of the
// service, its requirements, the provider's update interval, a match rule
// for the provider's PositionChanged signal registered before the position
// is started) and store every position they take in the connector's last
// known position. The source answers from that position while it is fresh
// enough (`cache_ttl`, default 60s) and otherwise waits for a new one
// (`timeout`, default 30s). All location triggers share one listener; each
// update is offered to every trigger, rate-limited per trigger by its
// `interval` against a last-fired table that lives as long as the process.
// The listener reports every location trigger to the engine's trigger
// records: running and the session bus connection ("connecting",
// "connected", "failed", "closed") while it lives, and what ended it (a bus
// or service error, the bus closing the connection) as the last error.
//
// Time limits: the source's `timeout` covers everything it does (connecting,
// each call, the wait for a position); the listener opens its subscription
// within DBusOptions::listenerCallLimit, and a stop ends every wait. Closing a
// subscription sends its calls without waiting for their replies.
//
// Budget: the position service's messages are small; the connection takes
// at most kDefaultLocationBudget a message (`max_size` of the source, or the
// largest among the triggers for the shared listener). A message over it is
// read past unread and a signal whose values would take more than
// kDecodedBudgetFactor times it is dropped, both through refuseOverBudget
// ("location", the source's id or "listener"); a signal whose body does not
// read is logged and dropped.
//
// Thread-safety: the last known position and the last-fired table have
// locks of their own; start() and stop() are called by the engine from one
// reload at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/records.h"
#include "connectors/dbus/dbus_common.h"
#include "connectors/dbus/dbus_trigger.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

// The largest message a position subscription takes by default: a position
// is about a hundred bytes.
inline constexpr size_t kDefaultLocationBudget = 64u << 10;

// The last known position.
class LocationState {
 public:
  struct Fix {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double accuracy = 0;
    double verticalAccuracy = 0;
    int32_t timestamp = 0;  // the provider's time of the fix, Unix seconds
    std::string provider;   // "gps", "network", "unknown"; empty before the first
  };
  Fix get() const {
    std::shared_lock lock(mu);
    return fix;
  }
  void set(Fix f) {
    std::unique_lock lock(mu);
    fix = std::move(f);
  }
  // getLocationMap: latitude, longitude, altitude, accuracy,
  // vertical_accuracy (floats), timestamp (int32), provider.
  VarMap getLocationMap() const;

 private:
  mutable std::shared_mutex mu;
  Fix fix;  // guarded by mu
};

// The variables of a position.
VarMap locationVars(const LocationState::Fix& f);

// "gps" for a path containing Hybris, else "network" for one containing
// Mlsdb, else "unknown".
std::string providerFromPath(std::string_view path);

// The position a PositionChanged signal carries, or nullopt when its
// latitude and longitude are not both numbers. A missing or malformed
// accuracy gives -1 for both accuracies.
std::optional<LocationState::Fix> positionFromSignal(const ReceivedSignal& signal);

// Process-wide: trigger id -> when it last fired. Never cleared.
class LastFiredTable {
 public:
  std::optional<std::chrono::steady_clock::time_point> get(const std::string& id) const;
  void set(const std::string& id, std::chrono::steady_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};
LastFiredTable& lastFiredTable();

Result<VarMap> fetchLocation(Engine& engine, const DBusOptions& options, LocationState& state,
                             const DataSource& source);

// handleLocationSignal: stores one update and fires the location triggers.
void handleLocationSignal(Engine& engine, LocationState& state, const ReceivedSignal& signal);

class LocationTriggers final : public TriggerFamily {
 public:
  LocationTriggers(DBusOptions options, std::shared_ptr<LocationState> state)
      : options_(std::move(options)), state_(std::move(state)) {}
  // StartLocationTriggers: one listener when any location trigger exists.
  void start(Engine& engine) override;
  // StopLocationTriggers.
  void stop(Engine& engine) override;

  // The shared listener; reports for `triggerIds` (the location triggers it
  // was started for) to the engine's trigger records.
  static void runLocationListener(Engine& engine, const DBusOptions& options, LocationState& state,
                                  std::stop_token st, uint32_t updateInterval,
                                  const std::vector<std::string>& triggerIds);

 private:
  const DBusOptions options_;
  const std::shared_ptr<LocationState> state_;
  TaskSet location_cancel;  // at most one task
};

class LocationConnector final : public Connector {
 public:
  explicit LocationConnector(DBusOptions options = {})
      : options_(std::move(options)), state_(std::make_shared<LocationState>()) {}
  void install(Registry& registry) override;
  LocationState& lastLocation() { return *state_; }

 private:
  const DBusOptions options_;
  const std::shared_ptr<LocationState> state_;
};

}  // namespace tq
