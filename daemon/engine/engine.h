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
#include <vector>

#include "config/loader.h"
#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/users.h"
#include "core/value.h"
#include "engine/connector.h"
#include "engine/observe.h"
#include "engine/throttle_table.h"
#include "flows/executor.h"

namespace tq {

class Engine;

// Who the daemon works for, as set by SetUser or DiscoverUser.
struct Session {
  std::string ConfigPath;
  std::optional<UserAccount> SessionUser;
  std::string UID;  // decimal user id of SessionUser
  std::string Username;
};

// What a reload did with the configuration: loaded (the secret and every
// file), or not, with the first reason (the tables and secret in force stay).
struct ReloadReport {
  bool loaded = true;
  bool standby = false;  // no user or no configuration folder was found
  std::string error;
};

// The result of FetchData: the shaped result (absent when the fetch failed
// before the transformations ran) and the error, if any.
struct FetchResult {
  std::optional<VarMap> result;
  std::optional<Error> error;
};

// The control socket and its broadcaster, started by Start().
class ControlSurface {
 public:
  virtual ~ControlSurface() = default;
  virtual Status StartUnixSocket(Engine& engine) = 0;
  virtual void StartBroadcaster(Engine& engine) = 0;
  // For the daemon's stop path: stops serving, ends every connection and
  // waits up to `grace` for the requests under way. False when some still
  // run (destroying the surface waits for them).
  virtual bool StopServing(std::chrono::milliseconds /*grace*/) { return true; }
};

struct EngineOptions {
  std::string configPathStatic;  // -c; empty: discover the user under homeRoot
  std::string socketPath = "/run/trellquind/trellquind.sock";  // -s
  std::string homeRoot = "/home";
  // A PEM file of CA certificates that TLS connections trust beside the
  // system store (-ca-file); empty: the system store alone. Verification
  // itself is switched off only by a source's or action's `insecure`.
  std::string extraCaFile;
  // Flow runs that may be under way at once; more wait in a queue of
  // runQueueSize, and past that an event's runs are dropped with a log line.
  size_t maxRuns = 256;
  size_t runQueueSize = 4096;
  // The daemon's own state (the approved privileged run-as list); root only.
  std::string stateDir = "/var/lib/trellquind";
  // The largest request an authenticated control client may send, in bytes.
  size_t maxRequestSize = size_t{16} << 20;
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
  // Always succeeds; logs what went wrong. `report`, when given, says whether
  // the configuration was loaded.
  Status Reload(ReloadReport* report = nullptr);
  void Stop();
  // For the daemon's stop path, after Stop: ends what the connectors started
  // outside the process (shell commands), waiting up to `grace` for it.
  void StopConnectors(std::chrono::milliseconds grace);
  Status SetUser(const std::string& directory);
  Status DiscoverUser();
  Session session() const;

  // --- Configuration (engine.cpp, loaders in config/loader.h) --------------
  Status LoadSecret();
  // LoadSecret, unless the file is the one loaded last, unchanged (same
  // file, size and modification time): then nothing is read.
  Status LoadSecretIfChanged();
  Status LoadConfig(const std::string& directory);
  // The optional "settings.json" of the directory: {"trace_runs": N}, how
  // many flow runs keep their trace (default 200, at most 100000). A missing
  // file or key gives the default; a broken file keeps what was in force.
  Status LoadSettings(const std::string& directory);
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

  // --- Dispatch (dispatch.cpp) --------------------------------------------
  static std::string NewRunID();
  void HandleTriggerEvent(const std::string& runId, const std::string& triggerId, VarMap vars);
  // Called at the end of each run ExecuteFlow starts: on the run's thread,
  // or at once with nullopt when the run was dropped.
  using RunEnd = std::function<void(const std::string& flowId, std::optional<RunOutcome>)>;
  // Starts every flow whose id is `flowId`, enabled or not. Gives how many
  // runs it started (dropped ones included): 0 when no flow has the id. Never
  // an error.
  Result<size_t> ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars,
                             const RunEnd& onEnd = {});

  // --- Flow runs (run_queue.cpp) ----------------------------------------------
  // Flow runs under way or waiting for a thread, and runs dropped because
  // the queue was full (since construction).
  size_t runsInProgress() const;
  uint64_t runsDropped() const;
  // Waits until no run is under way or queued; with a limit, false when runs
  // are still under way after it.
  void waitForRuns();
  bool waitForRuns(std::chrono::milliseconds timeout);
  // The most runs under way or waiting at once, since construction.
  size_t runsHighWater() const;
  // The threads that carry the runs (for tools and tests).
  const WorkerPool& runPool() const { return runs_; }
  WorkerPool& runPool() { return runs_; }

  // --- Observation (observe.h) ---------------------------------------------
  // Run traces, trigger records and counters.
  Observer& observer() { return observer_; }
  const Observer& observer() const { return observer_; }

  // --- Actions and fetchers (actions.cpp, fetch.cpp) -------------------------
  // Without `runVars`, `params` are handed to the action as they are. With
  // them, `params` are a step's configured parameters: every text is
  // expanded against `runVars`, except those the action takes raw
  // (ActionEntry::rawParams), which it expands itself.
  Status RunAction(const std::string& runId, const std::string& actionId, const VarMap& params,
                   const std::string& stepId, const std::string& flowId,
                   const VarMap* runVars = nullptr);
  FetchResult FetchData(const std::string& runId, const std::string& sourceId,
                        const VarMap& params);

  // --- Connectors -------------------------------------------------------------
  // Takes ownership of `connector` and lets it install its parts. Before
  // Start() only.
  void addConnector(std::unique_ptr<Connector> connector);
  // What the connectors installed (and the core actions).
  Registry& registry() { return registry_; }
  const Registry& registry() const { return registry_; }

  // --- Throttle table (flows) -------------------------------------------------
  // Runs fn(table) with the throttle table under throttleMu, so a check and
  // the record that follows it are one step. The table prunes itself and
  // stays bounded (engine/throttle_table.h).
  using ThrottleTable = ::tq::ThrottleTable;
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
  TriggerFamily* family(FamilyId id) const { return registry_.family(id); }
  // Replaces the control surface; the one replaced is destroyed (which ends
  // its connections and joins its threads).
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
  // False when the run was refused (the queue was full); `onEnd` is then
  // called with no outcome before this returns.
  bool startRun(const std::string& runId, std::shared_ptr<const Flow> flow,
                const std::shared_ptr<const VarMap>& vars, const RunOrigin& origin,
                RunEnd onEnd = {});

  // Constant after construction.
  const EngineOptions options_;

  // Declared first, so destroyed last: families and runs may use them.
  std::vector<std::unique_ptr<Connector>> connectors_;
  // Filled before Start(), read-only after (families are destroyed first
  // in ~Engine).
  Registry registry_;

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
  // What the secret file was when it was loaded last; guarded by secretLoadMu_.
  std::mutex secretLoadMu_;
  std::optional<FileStamp> secretStamp_;
  Status loadSecret(bool onlyIfChanged);

  // Stores.
  mutable std::shared_mutex statesMu;
  VarMap States;  // guarded by statesMu
  mutable std::shared_mutex dataMu;
  std::map<std::string, VarMap, std::less<>> Data;  // guarded by dataMu

  Channel<Value> broadcastChan_{100};

  Observer observer_;

  std::mutex throttleMu;
  ThrottleTable lastThrottleRuns;  // guarded by throttleMu

  Clock clock_;

  std::unique_ptr<ControlSurface> control_;

  // Flow runs, on threads the engine owns: ~Engine waits for the runs and
  // joins the threads. Declared last, so destroyed first.
  WorkerPool runs_;
};

}  // namespace tq
