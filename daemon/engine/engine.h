// Engine: the one object per process that the rest of the daemon talks to.
//
// It owns the configuration tables, the session user, the state and data
// stores, the broadcast queue, the throttle table and the slots of the nine
// trigger families and of the control surface. The engine depends on no
// connector: main() fills the family slots, the action registry and the
// fetcher table before Start().
//
// Thread-safety: every public operation may be called from any thread.
// Configuration tables are immutable snapshots replaced as a whole, so a
// reader sees the old or the new table, never half of one. Reload() calls
// never overlap (they are serialised by reloadMu_).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"

namespace tq {

class Engine;

// The hand-off of a state write to the state-trigger family.
struct StateUpdate {
  std::string Key;
  Value Value_;
};

// An account of the user database.
struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string displayName;
  std::string home;
};

// Who the daemon works for, as set by SetUser or DiscoverUser.
struct Session {
  std::string ConfigPath;
  std::optional<UserAccount> SessionUser;
  std::string UID;  // decimal user id of SessionUser
  std::string Username;
};

// Every registered action: (run id, engine, action, expanded step params,
// step id, flow id) -> error or success.
using ActionFunc = std::function<Status(const std::string& runId, Engine& engine,
                                        const Action& action, const VarMap& params,
                                        const std::string& stepId, const std::string& flowId)>;

// A data source reader: (engine, run id, copy of the source, expanded "get"
// step params; empty for types that take none) -> raw result or error.
using FetchFunc = std::function<Result<VarMap>(Engine& engine, const std::string& runId,
                                               const DataSource& source, const VarMap& params)>;

// The result of FetchData: the shaped result (absent when the fetch failed
// before the transformations ran) and the error, if any.
struct FetchResult {
  std::optional<VarMap> result;
  std::optional<Error> error;
};

// A trigger family: starts its long-running tasks from the enabled trigger
// data sources of its type, and stops them (cancel all, forget, never wait).
// Both must be safe to call when the family is not running. The engine calls
// them from one reload at a time.
class TriggerFamily {
 public:
  virtual ~TriggerFamily() = default;
  virtual void start(Engine& engine) = 0;
  virtual void stop(Engine& engine) = 0;
};

enum class FamilyId { Location, Timer, DBus, MQTT, State, File, HTTP, Ping, Input };
inline constexpr size_t kFamilyCount = 9;

// The control socket and its broadcaster, started by Start().
class ControlSurface {
 public:
  virtual ~ControlSurface() = default;
  virtual Status StartUnixSocket(Engine& engine) = 0;
  virtual void StartBroadcaster(Engine& engine) = 0;
};

struct EngineOptions {
  std::string configPathStatic;  // -c; empty: discover the user under homeRoot
  std::string socketPath = "/run/trellquind/trellquind.sock";  // -s
  std::string homeRoot = "/home";
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineOptions& options() const { return options_; }

  // --- Lifecycle (engine.cpp) ---------------------------------------------
  Status Start();
  Status Reload();  // always succeeds; logs what went wrong
  void Stop();
  Status SetUser(const std::string& directory);
  Status DiscoverUser();
  Session session() const;

  // --- Configuration (engine.cpp, loaders in config/loader.h) --------------
  Status LoadSecret();
  Status LoadConfig(const std::string& directory);
  std::shared_ptr<const DataSourceTable> dataSources() const;
  std::shared_ptr<const ActionTable> actions() const;
  std::shared_ptr<const FlowList> flows() const;
  std::shared_ptr<const ValueMaps> valueMaps() const;
  std::string SharedSecret() const;
  // Installs tables directly (tests and tools).
  void setTables(DataSourceTable sources, ActionTable actions, FlowList flows, ValueMaps maps);
  void setSharedSecret(std::string secret);

  // --- State and data store (store.cpp) -------------------------------------
  void WriteState(const std::string& name, Value value);
  // The state and whether it exists (null and false when missing).
  std::pair<Value, bool> GetState(const std::string& name) const;
  VarMap GetStates() const;
  void WriteData(const std::string& record, const VarMap& fields);
  std::map<std::string, VarMap, std::less<>> GetData() const;

  // The queue the broadcaster reads; Stop() closes it. Offers after that
  // report Offer::Closed and are dropped.
  Channel<Value>& broadcastChan() { return broadcastChan_; }

  // The state-trigger queue exists only while state triggers run: the
  // state family installs it on start and retires (closes) it on stop.
  void setStateTriggerChan(std::shared_ptr<Channel<StateUpdate>> chan);
  void retireStateTriggerChan();

  // --- Dispatch (dispatch.cpp) --------------------------------------------
  static std::string NewRunID();
  void HandleTriggerEvent(const std::string& runId, const std::string& triggerId, VarMap vars);
  Status ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars);

  // --- Actions and fetchers (actions.cpp, fetch.cpp) -------------------------
  Status RunAction(const std::string& runId, const std::string& actionId, const VarMap& params,
                   const std::string& stepId, const std::string& flowId);
  FetchResult FetchData(const std::string& runId, const std::string& sourceId,
                        const VarMap& params);
  // Registries, filled once by main() before Start(), read-only after.
  static void RegisterAction(const std::string& type, ActionFunc fn);
  static void RegisterFetcher(const std::string& type, FetchFunc fn);

  // --- Throttle table (flows) -------------------------------------------------
  // Runs fn(table) with the throttle table under throttleMu, so a check and
  // the record that follows it are one step. Never pruned.
  using ThrottleTable = std::map<std::string, std::chrono::system_clock::time_point, std::less<>>;
  template <typename F>
  auto withThrottleTable(F&& fn) {
    std::lock_guard lock(throttleMu);
    return fn(lastThrottleRuns);
  }

  // --- Clock ------------------------------------------------------------------
  std::chrono::system_clock::time_point now() const { return clock_(); }
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // --- Trigger families and control surface -----------------------------------
  void setFamily(FamilyId id, std::unique_ptr<TriggerFamily> family);
  TriggerFamily* family(FamilyId id) const;
  void setControlSurface(std::unique_ptr<ControlSurface> control);
  ControlSurface* controlSurface() const { return control_.get(); }

  void StartLocationTriggers();
  void StopLocationTriggers();
  void StartTimerTriggers();
  void StopTimerTriggers();
  void StartDBusTriggers();
  void StopDBusTriggers();
  void StartMQTTTriggers();
  void StopMQTTTriggers();
  void StartStateTriggers();
  void StopStateTriggers();
  void StartFileTriggers();
  void StopFileTriggers();
  void StartHTTPTriggers();
  void StopHTTPTriggers();
  void StartPingTriggers();
  void StopPingTriggers();
  void StartInputTriggers();
  void StopInputTriggers();

 private:
  void startFamily(FamilyId id);
  void stopFamily(FamilyId id);

  // Constant after construction.
  const EngineOptions options_;

  // Serialises Reload() (and Stop()) so that reloads never interleave.
  std::mutex reloadMu_;

  // Session and configuration, guarded by configMu_. Tables are immutable
  // snapshots: readers copy the pointer and use it without the lock.
  mutable std::mutex configMu_;
  Session session_;
  std::shared_ptr<const DataSourceTable> dataSources_;
  std::shared_ptr<const ActionTable> actions_;
  std::shared_ptr<const FlowList> flows_;
  std::shared_ptr<const ValueMaps> valueMaps_;
  std::string sharedSecret_;

  // Stores.
  mutable std::shared_mutex statesMu;
  VarMap States;  // guarded by statesMu
  mutable std::shared_mutex dataMu;
  std::map<std::string, VarMap, std::less<>> Data;  // guarded by dataMu

  Channel<Value> broadcastChan_{100};
  mutable std::mutex stateChanMu_;
  std::shared_ptr<Channel<StateUpdate>> stateTriggerChan_;  // guarded by stateChanMu_

  std::mutex throttleMu;
  ThrottleTable lastThrottleRuns;  // guarded by throttleMu

  Clock clock_;

  std::array<std::unique_ptr<TriggerFamily>, kFamilyCount> families_;
  std::unique_ptr<ControlSurface> control_;
};

}  // namespace tq
