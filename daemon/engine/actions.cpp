// Engine::RunAction, the action registry and the core actions.
#include "engine/actions.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "shaping/template.h"

namespace tq {

namespace {

// The pointer leads into `m` and holds only while that entry exists. A key that is present with a
// null value still gives a non-null pointer, which lets callers tell "null" from "absent".
const Value* find(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

constexpr FieldInfo kLogFields[] = {
    {"message", "the text logged when the step gives no message", false, true},
};
constexpr FieldInfo kLogParams[] = {
    {"message", "the text logged"},
};
constexpr FieldInfo kWriteStateParams[] = {
    {"key", "the state's name", true},
    {"value", "the value; a text is expanded against the parameters", true},
};
constexpr FieldInfo kWriteDataParams[] = {
    {"_data_record_name", "the record's name", true},
    {"*", "every other parameter is stored in the record"},
};

}  // namespace

// Each action is entered twice, once as a description and once as a function, and the names must
// match. The tables passed along have static storage, so a reference to them cannot dangle.
void registerCoreActions(Registry& registry) {
  registry.describe({.name = "log",
                     .kind = TypeKind::Action,
                     .description = "logs a message and sends it to the socket's listeners",
                     .fields = kLogFields,
                     .params = kLogParams});
  registry.describe({.name = "write_state",
                     .kind = TypeKind::Action,
                     .description = "writes a state",
                     .params = kWriteStateParams});
  registry.describe({.name = "write_data",
                     .kind = TypeKind::Action,
                     .description = "appends a record to the data store",
                     .params = kWriteDataParams});
  registry.addAction("log", Action_log);
  registry.addAction("write_state", Action_write_state);
  registry.addAction("write_data", Action_write_data);
}

// Resolves the id to an action, the action's type to a registered function, and calls it. Flow
// steps pass their variables in `runVars`; with null there, the parameters reach the function
// untouched.
Status Engine::RunAction(const std::string& runId, const std::string& actionId,
                         const VarMap& params, const std::string& stepId, const std::string& flowId,
                         const VarMap* runVars) {
  // The configured record is handed out of the table snapshot, which nobody
  // changes and which stays alive here until the action returns.
  auto table = actions();
  Action unconfigured;
  const Action* action = &unconfigured;
  if (auto it = table->find(actionId); it != table->end()) {
    action = &it->second;
  } else {
    // An id that is not configured serves as its own type, so "log" can be run without any
    // configuration.
    unconfigured.ID = actionId;
    unconfigured.Type = actionId;
  }
  const ActionEntry* entry = registry_.action(action->Type);
  if (!entry) {
    // An unknown type counts as success: the step goes on as usual and the failure counter stays
    // as it is.
    logf("[{}] RunAction - No function registered for type: {}", runId, action->Type);
    return {};
  }
  const CallContext call{*this, runId, flowId, stepId, runVars};
  // Passes the status through unchanged and only counts failures. Relaxed order is enough, since
  // no other data is published through the counter.
  auto counted = [this](Status st) {
    if (!st) observer_.counters().actionsFailed.fetch_add(1, std::memory_order_relaxed);
    return st;
  };
  if (!runVars) return counted(entry->fn(call, *action, params));
  // A step's parameters: texts are expanded against the run's variables,
  // except those the action expands itself.
  VarMap expanded;
  for (const auto& [k, v] : params) {
    const bool raw =
        std::find(entry->rawParams.begin(), entry->rawParams.end(), k) != entry->rawParams.end();
    // The source map is walked in key order, so each entry belongs at the end and the hint saves
    // the search. Only top-level texts are expanded: a text inside a list or map keeps its
    // placeholders. The result is again a text, so "{{n}}" with n = 5 becomes "5", not a number.
    expanded.emplace_hint(
        expanded.end(), k,
        v.isString() && !raw ? Value(expandByTemplate(v.asString(), *runVars)) : v);
  }
  return counted(entry->fn(call, *action, expanded));
}

Status Action_log(const CallContext& call, const Action& action, const VarMap& params) {
  const std::string& runId = call.runId;
  // In a step, the parameters arrive already expanded, so a configured message sees their final
  // values: "temperature {{t}}" with t given as "{{temp}}" and temp = 21.5 yields "temperature
  // 21.5".
  const Value* m = find(params, "message");
  std::string message =
      expandByTemplate(m && m->isString() ? m->asString() : action.Message, params);
  logf("[{}] Action_log - (flow: {}, step: {}): {}", runId, call.flowId, call.stepId, message);
  VarMap msg;
  msg.emplace("type", Value("log"));
  msg.emplace("run_id", Value(runId));
  msg.emplace("flow_id", Value(call.flowId));
  msg.emplace("step_id", Value(call.stepId));
  // The move empties `message`, so it must come after the log line above that prints it.
  msg.emplace("message", Value(std::move(message)));
  // A closed queue (after Stop) drops the message silently.
  if (call.engine.broadcastChan().trySend(Value(std::move(msg))) == Offer::Full) {
    // A full queue loses only the broadcast. The message is already in the log, and the action
    // still succeeds.
    logf("Action_log - Broadcast buffer full, dropping log for run {}", runId);
    call.engine.observer().counters().broadcastDropped.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

Status Action_write_state(const CallContext& call, const Action&, const VarMap& params) {
  const std::string& runId = call.runId;
  Engine& engine = call.engine;
  const Value* key = find(params, "key");
  const Value* value = find(params, "value");
  // `value` is only checked for presence, so an explicit null is accepted and stored. The key must
  // be a non-empty text.
  if (!key || !key->isString() || key->asString().empty() || !value) {
    Error e("missing key or value");
    logf("[{}] Action_write_state - {}", runId, e.message);
    return std::unexpected(std::move(e));
  }
  const std::string& name = key->asString();
  // Expansion here uses the action's own parameters: value "{{x}}" with x = 5 stores the text "5".
  // Lists, numbers and other kinds are stored unchanged.
  Value v = value->isString() ? Value(expandByTemplate(value->asString(), params)) : *value;
  // Has to be read before the write below replaces it; it serves only the log line.
  Value previous = engine.GetState(name).first;
  engine.WriteState(name, v);
  logf("[{}] Action_write_state - '{}' = {} (was {})", runId, name, v, previous);
  return {};
}

Status Action_write_data(const CallContext& call, const Action&, const VarMap& params) {
  const std::string& runId = call.runId;
  Engine& engine = call.engine;
  const Value* name = find(params, "_data_record_name");
  // Checked before anything is written, so a bad name leaves the data store as it was.
  if (!name || !name->isString() || name->asString().empty()) {
    Error e("missing record name");
    logf("[{}] Action_write_data - {}", runId, e.message);
    return std::unexpected(std::move(e));
  }
  // The whole map is handed over, "_data_record_name" included; that entry does not show up among
  // the record's fields.
  engine.WriteData(name->asString(), params);
  return {};
}

}  // namespace tq
