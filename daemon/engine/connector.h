// The seam between the engine and its connectors.
//
// A connector (shell, sql, timer, mqtt, ...) is one folder under
// daemon/connectors/ and one object: it owns what its parts share (a bus
// connection, the last known position, a handle cache) and installs its
// trigger family, fetchers and actions into the engine's Registry, with a
// description of each type it adds (TypeInfo: the configuration check, the
// JSON Schemas and docs/CONFIGURATION.md are made from them). main()
// hands the engine its connectors, each built with its options (machine paths
// that tests point elsewhere), before Start(); the registry is read-only
// after that. The engine owns its connectors and destroys them after the
// families (which may use them) and after the flow runs (which may call
// their actions).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"

namespace tq {

class Engine;

// Who calls an action or a fetcher: the engine, the run, and the flow and
// step of that run (empty for a trigger's own poll or a request that is not
// a step). `runVars` are the run's variables when the call comes from a step
// (null otherwise): an action that expands a raw parameter itself expands it
// against them.
struct CallContext {
  Engine& engine;
  const std::string& runId;
  const std::string& flowId;
  const std::string& stepId;
  const VarMap* runVars = nullptr;
};

// A call context for a call that is not a step's (tests, tools). The strings
// must outlive the context: pass them in the same full expression as the
// call, e.g. Action_x(callFor(engine, "1"), action, params).
inline CallContext callFor(Engine& engine, const std::string& runId,
                           const std::string& flowId = std::string(),
                           const std::string& stepId = std::string(),
                           const VarMap* runVars = nullptr) {
  return CallContext{engine, runId, flowId, stepId, runVars};
}

// An action: (call, configured action, step parameters) -> success or error.
using ActionFunc =
    std::function<Status(const CallContext& call, const Action& action, const VarMap& params)>;

// A data source reader: (call, the source, the get step's expanded
// parameters, or an empty map for fetchers that take none) -> raw result.
using FetchFunc = std::function<Result<VarMap>(const CallContext& call, const DataSource& source,
                                               const VarMap& params)>;

// Called with every state write (name, value), on the writing thread; must
// not block.
using StateListener = std::function<void(const std::string&, const Value&)>;

// Whether a fetcher is handed the get step's parameters.
enum class FetchParams { None, Expanded };

struct ActionEntry {
  ActionFunc fn;
  // Step parameters handed to the action as configured, not expanded: the
  // action expands them itself, once, in the way their place needs (a shell
  // command line is quoted for the shell).
  std::vector<std::string> rawParams;
};

struct FetcherEntry {
  FetchFunc fn;
  FetchParams params = FetchParams::None;
};

// A trigger family: starts its long-running tasks from the enabled trigger
// data sources of its type, and stops them (requests every task to end and
// forgets them, never waits). Both must be safe to call when the family is
// not running. The engine calls them from one reload at a time. Destroying a
// family joins its tasks.
class TriggerFamily {
 public:
  virtual ~TriggerFamily() = default;
  virtual void start(Engine& engine) = 0;
  virtual void stop(Engine& engine) = 0;
};

// The nine trigger families, in no particular order; the engine's start and
// stop orders are spelled out in its lifecycle.
enum class FamilyId { Location, Timer, DBus, MQTT, State, File, HTTP, Ping, Input, Count_ };
inline constexpr size_t kFamilyCount = static_cast<size_t>(FamilyId::Count_);

// What a connector says of a type it installs, for the configuration check,
// the schemas and the configuration reference. The texts are static: tables
// beside each connector's install.
struct FieldInfo {
  std::string_view name;  // the record's key, or a step parameter
  std::string_view description = {};
  bool required = false;   // the type fails without it
  bool templated = false;  // placeholders in it are expanded before use
};

// A variable a trigger hands to the flows it starts.
struct VariableInfo {
  std::string_view name;
  std::string_view description = {};
};

// A data source type (read by "get" steps, a trigger, or both) or an action
// type.
enum class TypeKind { DataSource, Action };

struct TypeInfo {
  std::string_view name;  // the record's "type"
  TypeKind kind = TypeKind::DataSource;
  bool readable = false;  // data sources: a "get" step reads it
  bool trigger = false;   // data sources: it can be a trigger
  std::string_view description = {};
  std::span<const FieldInfo> fields = {};        // the record's fields it reads
  std::span<const VariableInfo> variables = {};  // triggers: what flows receive
  std::span<const FieldInfo> params = {};        // actions: the step parameters it reads
};

// What connectors install. Filled before Start(), read-only after: lookups
// take no lock.
class Registry {
 public:
  // Describes a type; a later description of the same kind and name
  // replaces the earlier.
  void describe(const TypeInfo& info);
  void addAction(const std::string& type, ActionFunc fn, std::vector<std::string> rawParams = {});
  void addFetcher(const std::string& type, FetchFunc fn, FetchParams params = FetchParams::None);
  void setFamily(FamilyId id, std::unique_ptr<TriggerFamily> family);
  void addStateListener(StateListener listener);

  const ActionEntry* action(std::string_view type) const;
  const FetcherEntry* fetcher(std::string_view type) const;
  // The types actions and fetchers are installed for, by name.
  std::vector<std::string_view> actionTypes() const;
  std::vector<std::string_view> fetcherTypes() const;
  // The description of a type, or null.
  const TypeInfo* described(TypeKind kind, std::string_view type) const;
  // The described types of a kind, by name.
  std::vector<const TypeInfo*> described(TypeKind kind) const;
  TriggerFamily* family(FamilyId id) const { return families_[static_cast<size_t>(id)].get(); }
  const std::vector<StateListener>& stateListeners() const { return stateListeners_; }

  // Destroys the families (joining their tasks).
  void clearFamilies();

 private:
  std::map<std::string, ActionEntry, std::less<>> actions_;
  std::map<std::string, FetcherEntry, std::less<>> fetchers_;
  std::map<std::string, TypeInfo, std::less<>> sourceTypes_;
  std::map<std::string, TypeInfo, std::less<>> actionTypes_;
  std::array<std::unique_ptr<TriggerFamily>, kFamilyCount> families_;
  std::vector<StateListener> stateListeners_;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Adds the connector's family, fetchers and actions. Called once.
  virtual void install(Registry& registry) = 0;
  // The daemon stops: ends what the connector started outside the process
  // and would outlive it (a shell command's process group), waiting up to
  // `grace` for it to end.
  virtual void stop(std::chrono::milliseconds /*grace*/) {}
};

}  // namespace tq
