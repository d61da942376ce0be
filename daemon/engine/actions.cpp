// Engine::RunAction, the action registry and the core actions.
#include "engine/actions.h"

#include "core/log.h"
#include "core/text.h"
#include "engine/function_table.h"
#include "shaping/template.h"

namespace tq {

namespace {

FunctionTable<ActionFunc>& registry() {
  static auto* r = new FunctionTable<ActionFunc>;  // never destroyed: runs may outlive main
  return *r;
}

const Value* find(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

void Engine::RegisterAction(const std::string& type, ActionFunc fn) {
  registry().set(type, std::move(fn));
}

ActionFunc findAction(const std::string& type) { return registry().find(type); }

void registerCoreActions() {
  Engine::RegisterAction("log", Action_log);
  Engine::RegisterAction("write_state", Action_write_state);
  Engine::RegisterAction("write_data", Action_write_data);
}

Status Engine::RunAction(const std::string& runId, const std::string& actionId,
                         const VarMap& params, const std::string& stepId,
                         const std::string& flowId) {
  // The configured record is handed out of the table snapshot, which nobody
  // changes and which stays alive here until the action returns.
  auto table = actions();
  Action unconfigured;
  const Action* action = &unconfigured;
  if (auto it = table->find(actionId); it != table->end()) {
    action = &it->second;
  } else {
    unconfigured.ID = actionId;
    unconfigured.Type = actionId;
  }
  ActionFunc fn = findAction(action->Type);
  if (!fn) {
    logf("[{}] RunAction - No function registered for type: {}", runId, action->Type);
    return {};
  }
  return fn(runId, *this, *action, params, stepId, flowId);
}

Status Action_log(const std::string& runId, Engine& engine, const Action& action,
                  const VarMap& params, const std::string& stepId, const std::string& flowId) {
  const Value* m = find(params, "message");
  std::string message =
      expandByTemplate(m && m->isString() ? m->asString() : action.Message, params);
  logf("[{}] Action_log - (flow: {}, step: {}): {}", runId, flowId, stepId, message);
  VarMap msg;
  msg.emplace("type", Value("log"));
  msg.emplace("run_id", Value(runId));
  msg.emplace("flow_id", Value(flowId));
  msg.emplace("step_id", Value(stepId));
  msg.emplace("message", Value(std::move(message)));
  // A closed queue (after Stop) drops the message silently.
  if (engine.broadcastChan().trySend(Value(std::move(msg))) == Offer::Full) {
    logf("Action_log - Broadcast buffer full, dropping log for run {}", runId);
  }
  return {};
}

Status Action_write_state(const std::string& runId, Engine& engine, const Action&,
                          const VarMap& params, const std::string&, const std::string&) {
  const Value* key = find(params, "key");
  const Value* value = find(params, "value");
  if (!key || !key->isString() || key->asString().empty() || !value) {
    Error e("missing key or value");
    logf("[{}] Action_write_state - {}", runId, e.message);
    return std::unexpected(std::move(e));
  }
  const std::string& name = key->asString();
  Value v = value->isString() ? Value(expandByTemplate(value->asString(), params)) : *value;
  Value previous = engine.GetState(name).first;
  engine.WriteState(name, v);
  logf("[{}] Action_write_state - '{}' = {} (was {})", runId, name, v, previous);
  return {};
}

Status Action_write_data(const std::string& runId, Engine& engine, const Action&,
                         const VarMap& params, const std::string&, const std::string&) {
  const Value* name = find(params, "_data_record_name");
  if (!name || !name->isString() || name->asString().empty()) {
    Error e("missing record name");
    logf("[{}] Action_write_data - {}", runId, e.message);
    return std::unexpected(std::move(e));
  }
  engine.WriteData(name->asString(), params);
  return {};
}

}  // namespace tq
